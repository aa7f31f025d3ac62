#include "base/abort_signal.h"

#include <vector>

namespace orvxia {

void AbortSignal::Raise() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [token, fn] : subscribers_) wake.push_back(std::move(fn));
    subscribers_.clear();
  }
  cv_.notify_all();
  for (auto& fn : wake) fn();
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
  wake();
  return 0;
}

void AbortSignal::Unsubscribe(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.erase(token);
}

}  // namespace orvxia
