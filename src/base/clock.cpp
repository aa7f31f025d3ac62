/*
 * Provides one process-wide clock that reads the system time, created on the first call and shared
 * by callers.
 */
#include "base/clock.h"

namespace orvxia {
namespace {
class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
  return clock;
}

}  // namespace orvxia
