// A bounded FIFO queue shared by producer and consumer threads.
//
// Capacity 0 is a rendezvous: Push returns only once a consumer has taken
// the item (or gives the item back on cancel or timeout). Capacity N > 0
// lets Push return as soon as the item is stored. Both Push and Pop wait
// for whichever comes first: success, the cancel signal, or the timeout
// (a negative timeout waits without limit). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/abort_signal.h"

namespace orvxia {

enum class QueueWait { kOk, kCancelled, kTimeout };

template <class T>
class BoundedQueue {
 public:
  using Timeout = std::chrono::steady_clock::duration;
  static constexpr Timeout kNoTimeout = Timeout(-1);

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  QueueWait Push(T item, const std::shared_ptr<AbortSignal>& cancel = nullptr,
                 Timeout timeout = kNoTimeout) {
    AbortSubscription sub(cancel, [this] { Wake(); });
    const auto deadline = Deadline(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    if (capacity_ > 0) {
      if (!WaitUntil(lock, deadline, cancel, [&] { return items_.size() < capacity_; })) {
        return Cancelled(cancel) ? QueueWait::kCancelled : QueueWait::kTimeout;
      }
      items_.push_back(Entry{next_seq_++, std::move(item)});
      cv_.notify_all();
      return QueueWait::kOk;
    }
    // Rendezvous: offer the item, then wait until a consumer has taken it.
    const uint64_t seq = next_seq_++;
    items_.push_back(Entry{seq, std::move(item)});
    cv_.notify_all();
    if (WaitUntil(lock, deadline, cancel, [&] { return taken_upto_ >= seq; })) {
      return QueueWait::kOk;
    }
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        return Cancelled(cancel) ? QueueWait::kCancelled : QueueWait::kTimeout;
      }
    }
    return QueueWait::kOk;  // taken at the last moment
  }

  // Takes the oldest item; nullopt on cancel or timeout (see *why).
  std::optional<T> Pop(const std::shared_ptr<AbortSignal>& cancel = nullptr,
                       Timeout timeout = kNoTimeout, QueueWait* why = nullptr) {
    AbortSubscription sub(cancel, [this] { Wake(); });
    const auto deadline = Deadline(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitUntil(lock, deadline, cancel, [&] { return !items_.empty(); })) {
      if (why) *why = Cancelled(cancel) ? QueueWait::kCancelled : QueueWait::kTimeout;
      return std::nullopt;
    }
    Entry e = std::move(items_.front());
    items_.pop_front();
    taken_upto_ = e.seq;
    cv_.notify_all();
    if (why) *why = QueueWait::kOk;
    return std::move(e.item);
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    uint64_t seq;
    T item;
  };
  using Clock = std::chrono::steady_clock;

  static std::optional<Clock::time_point> Deadline(Timeout t) {
    if (t < Timeout::zero()) return std::nullopt;
    return Clock::now() + t;
  }
  static bool Cancelled(const std::shared_ptr<AbortSignal>& c) { return c && c->IsRaised(); }

  void Wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

  // True when `ready` holds; false on cancel or deadline.
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::optional<Clock::time_point>& deadline,
                 const std::shared_ptr<AbortSignal>& cancel, Pred ready) {
    while (!ready()) {
      if (Cancelled(cancel)) return false;
      if (deadline) {
        if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !ready()) return false;
      } else {
        cv_.wait(lock);
      }
    }
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> items_;  // guarded by mu_
  uint64_t next_seq_ = 1;    // guarded by mu_
  uint64_t taken_upto_ = 0;  // guarded by mu_: seq of the last item taken
};

}  // namespace orvxia
