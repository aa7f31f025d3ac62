// Wake-ups of a thread that otherwise looks again at each tick: others
// count a wake-up (an event it should see now, not at its next tick), and
// it waits for the next tick, a wake-up it has not seen, or its stop signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/abort_signal.h"

namespace orvxia {

class WakeUps {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }

  uint64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

  // Waits up to `d`, or less when woken past *seen or when `stop` is
  // raised; *seen becomes the count handled. True when `stop` is raised.
  bool WaitFor(std::chrono::milliseconds d, uint64_t* seen, const std::shared_ptr<AbortSignal>& stop) {
    // Raise() calls this without its own lock held; here it only takes ours.
    AbortSubscription sub(stop, [this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return count_ != *seen || stop->IsRaised(); });
    *seen = count_;
    return stop->IsRaised();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;  // guarded by mu_
};

}  // namespace orvxia
