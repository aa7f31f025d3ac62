// A one-shot cancellation signal that threads can poll or wait on.
//
// Raise() is idempotent. Waiters use condition variables with deadlines;
// other waits (queues) subscribe a wake-up callback. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace orvxia {

class AbortSignal {
 public:
  AbortSignal() = default;
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  void Raise();
  bool IsRaised() const { return raised_.load(std::memory_order_acquire); }

  // Waits until raised or the duration passed; true when raised.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Calls `wake` once when the signal is raised (at once when already raised).
  // The callback runs without this signal's lock held. Returns a token for
  // Unsubscribe.
  uint64_t Subscribe(std::function<void()> wake);
  // Once this returns, the callback of `token` is not running and never
  // will: a Raise that has already taken it is waited for, so the callback
  // may use what its subscriber frees next. The raising thread itself (a
  // callback that unsubscribes) does not wait, and a callback it has taken
  // but not yet called still runs. Callbacks must not throw: one that does
  // ends the Raise there, and the callbacks after it are not called.
  void Unsubscribe(uint64_t token);

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint64_t, std::function<void()>> subscribers_;  // guarded by mu_
  uint64_t next_token_ = 1;                                // guarded by mu_
  std::set<uint64_t> waking_;  // guarded by mu_: taken by Raise, callback not yet returned
  std::thread::id raiser_;     // guarded by mu_: the thread running the callbacks
  std::condition_variable woken_;
};

// Subscribes for the lifetime of the object.
class AbortSubscription {
 public:
  AbortSubscription(const std::shared_ptr<AbortSignal>& signal, std::function<void()> wake)
      : signal_(signal), token_(signal ? signal->Subscribe(std::move(wake)) : 0) {}
  ~AbortSubscription() {
    if (signal_) signal_->Unsubscribe(token_);
  }
  AbortSubscription(const AbortSubscription&) = delete;
  AbortSubscription& operator=(const AbortSubscription&) = delete;

 private:
  std::shared_ptr<AbortSignal> signal_;
  uint64_t token_;
};

}  // namespace orvxia
