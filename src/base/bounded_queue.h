// A bounded FIFO queue shared by producer and consumer threads.
//
// Capacity 0 is a rendezvous: Push returns only once a consumer has taken
// the item (or gives the item back on cancel or timeout). Capacity N > 0
// lets Push return as soon as the item is stored. Both Push and Pop wait
// for whichever comes first: success, the cancel signal, or the timeout
// (a negative timeout waits without limit). Thread-safe.
//
// PushAll and PopSome move several items under one lock and one wake-up:
// a producer and a consumer that hand over thousands of items a second
// would otherwise spend more time waking each other than on the items.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
    return PushOrKeep(item, cancel, timeout);
  }

  // Pushes every item of *items in order, each as soon as there is room,
  // and empties *items. On cancel or timeout the items not stored stay in
  // *items (those stored are gone from it) and the wait's end is returned.
  // With capacity 0 each item is a rendezvous of its own, as Push.
  QueueWait PushAll(std::vector<T>* items, const std::shared_ptr<AbortSignal>& cancel = nullptr,
                    Timeout timeout = kNoTimeout) {
    if (capacity_ == 0) {
      const auto deadline = Deadline(timeout);
      size_t i = 0;
      QueueWait result = QueueWait::kOk;
      for (; i < items->size(); ++i) {
        const Timeout left = deadline ? std::max(Timeout::zero(), *deadline - Clock::now()) : kNoTimeout;
        if ((result = PushOrKeep((*items)[i], cancel, left)) != QueueWait::kOk) break;
      }
      items->erase(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(i));
      return result;
    }
    AbortSubscription sub(cancel, [this] { Wake(); });
    const auto deadline = Deadline(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    size_t stored = 0;
    QueueWait result = QueueWait::kOk;
    while (stored < items->size()) {
      // Room for the rest, or for half the queue: a full queue does not
      // take the items one wake-up at a time.
      const size_t wanted = std::min(items->size() - stored, std::max<size_t>(capacity_ / 2, 1));
      if (!WaitUntil(lock, deadline, cancel, [&] { return capacity_ - items_.size() >= wanted; })) {
        result = Cancelled(cancel) ? QueueWait::kCancelled : QueueWait::kTimeout;
        break;
      }
      for (; stored < items->size() && items_.size() < capacity_; ++stored) {
        items_.push_back(Entry{next_seq_++, std::move((*items)[stored])});
      }
      cv_.notify_all();
    }
    items->erase(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(stored));
    return result;
  }

  // Takes the oldest items, at least one and at most `max`, appending them
  // to *out; returns how many (0 on cancel or timeout, see *why).
  size_t PopSome(std::vector<T>* out, size_t max, const std::shared_ptr<AbortSignal>& cancel = nullptr,
                 Timeout timeout = kNoTimeout, QueueWait* why = nullptr) {
    if (max == 0) {
      if (why) *why = QueueWait::kOk;
      return 0;
    }
    AbortSubscription sub(cancel, [this] { Wake(); });
    const auto deadline = Deadline(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitUntil(lock, deadline, cancel, [&] { return !items_.empty(); })) {
      if (why) *why = Cancelled(cancel) ? QueueWait::kCancelled : QueueWait::kTimeout;
      return 0;
    }
    size_t taken = 0;
    for (; taken < max && !items_.empty(); ++taken) {
      taken_upto_ = items_.front().seq;
      out->push_back(std::move(items_.front().item));
      items_.pop_front();
    }
    cv_.notify_all();
    if (why) *why = QueueWait::kOk;
    return taken;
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

  // The items in order, in slots that are reused: a queue that hands over
  // thousands of large items allocates only as it grows to its high-water
  // mark, not once for each item as a deque of them would.
  class Ring {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Entry& front() { return *slots_[head_]; }
    void push_back(Entry e) {
      if (count_ == slots_.size()) Grow();
      slots_[(head_ + count_) % slots_.size()].emplace(std::move(e));
      ++count_;
    }
    void pop_front() {
      slots_[head_].reset();
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    // Takes out the item of `seq` into *item, the items after it moving up;
    // false when it is not here.
    bool Remove(uint64_t seq, T* item) {
      for (size_t i = 0; i < count_; ++i) {
        if (At(i).seq != seq) continue;
        *item = std::move(At(i).item);
        for (size_t j = i; j + 1 < count_; ++j) At(j) = std::move(At(j + 1));
        slots_[(head_ + count_ - 1) % slots_.size()].reset();
        --count_;
        return true;
      }
      return false;
    }

   private:
    Entry& At(size_t i) { return *slots_[(head_ + i) % slots_.size()]; }
    void Grow() {
      std::vector<std::optional<Entry>> bigger(std::max<size_t>(8, 2 * slots_.size()));
      for (size_t i = 0; i < count_; ++i) bigger[i].emplace(std::move(At(i)));
      slots_ = std::move(bigger);
      head_ = 0;
    }
    std::vector<std::optional<Entry>> slots_;
    size_t head_ = 0, count_ = 0;
  };
  using Clock = std::chrono::steady_clock;

  // Push; on cancel or timeout `item` holds the item again.
  QueueWait PushOrKeep(T& item, const std::shared_ptr<AbortSignal>& cancel, Timeout timeout) {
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
    if (items_.Remove(seq, &item)) return Cancelled(cancel) ? QueueWait::kCancelled : QueueWait::kTimeout;
    return QueueWait::kOk;  // taken at the last moment
  }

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
  Ring items_;              // guarded by mu_
  uint64_t next_seq_ = 1;    // guarded by mu_
  uint64_t taken_upto_ = 0;  // guarded by mu_: seq of the last item taken
};

}  // namespace orvxia
