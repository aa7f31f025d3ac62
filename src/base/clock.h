// A replaceable source of the current time, for code with time rules
// (report throttle, back-off, sync period, status upload).
#pragma once

#include <chrono>
#include <memory>

namespace orvxia {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The wall clock.
const std::shared_ptr<Clock>& SystemClock();

}  // namespace orvxia
