/*
 * Raise sets the flag and moves the callbacks out under the lock, then runs them unlocked, in
 * token order, on the raising thread. Waiters sleep on cv_ until the flag is set. Unsubscribe
 * sleeps on woken_ until its token has left waking_, which happens once that callback has
 * returned.
 */
#include "base/abort_signal.h"

#include <vector>

namespace orvxia {

void AbortSignal::Raise() {
  std::vector<std::pair<uint64_t, std::function<void()>>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so a waiter that has just read false cannot miss the notify.
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [token, fn] : subscribers_) {
      wake.emplace_back(token, std::move(fn));
      waking_.insert(token);
    }
    subscribers_.clear();
    raiser_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // Each subscriber learns when its callback has returned; a callback that
  // throws releases the ones not called either.
  size_t called = 0;
  auto release = [&](size_t upto) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (; called < upto; ++called) waking_.erase(wake[called].first);
    }
    woken_.notify_all();
  };
  struct ReleaseAll {
    decltype(release)& fn;
    size_t all;
    ~ReleaseAll() { fn(all); }
  } releaseAll{release, wake.size()};
  for (size_t i = 0; i < wake.size(); ++i) {
    wake[i].second();
    release(i + 1);
  }
}

bool AbortSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return IsRaised(); });
}

void AbortSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return IsRaised(); });
}

uint64_t AbortSignal::Subscribe(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!IsRaised()) {
      const uint64_t token = next_token_++;
      subscribers_.emplace(token, std::move(wake));
      return token;
    }
  }
  // Nothing was stored, and tokens start at 1, so Unsubscribe(0) finds nothing to erase or wait
  // for.
  wake();
  return 0;
}

void AbortSignal::Unsubscribe(uint64_t token) {
  std::unique_lock<std::mutex> lock(mu_);
  subscribers_.erase(token);
  // Waiting here would deadlock: a running callback's token leaves waking_ only after it returns.
  if (raiser_ == std::this_thread::get_id()) return;
  woken_.wait(lock, [&] { return waking_.count(token) == 0; });
}

}  // namespace orvxia
