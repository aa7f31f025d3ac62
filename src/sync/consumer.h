// The consumer: one cycle's sending, on a thread of its own. It takes the
// jobs the sync thread hands over through a bounded queue, gathers them in
// batches of at most PackageSize, has each batch's JSON made (on helpers
// for large cycles) and sends the batches in order on "userAndGroupUpdate".
// When the cycle's jobs are all taken (or stop coming), it ends the cycle's
// report in the SyncState.
//
// Threads: Start and Join are the sync thread's; Running may be read from
// any thread. One consumer runs at a time: Start follows the previous
// cycle's Join, so two consumers never share the queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/abort_signal.h"
#include "base/bounded_queue.h"
#include "base/error.h"
#include "sync/cycle.h"
#include "sync/outbox.h"
#include "sync/status.h"

namespace orvxia::sync {

inline constexpr size_t ChanSize = 300;
inline constexpr size_t PackageSize = 100;

// Queues one status message on "userAndGroupUpdate"; failures are logged.
void UpdateSyncingStatus(Outbox& outbox, const std::string& status);

// Marks the deletion guard's allowance used up; logs what went wrong.
void UseUpDeletionAllowance();

// Why a cycle's records stopped coming, when the sync thread knows it; set
// before the hand-over's signal is raised.
struct StopReason {
  std::mutex mu;
  std::string text;  // guarded by mu
};

// What one cycle gives its consumer besides the jobs.
struct ConsumerCycle {
  // The jobs the sync thread hands over: the consumer takes this many.
  size_t total = 0;
  // Whether an allowance let this cycle's deletions through, and how many
  // deletions it hands over: only a cycle that handed every one to an open
  // connection, and ended well, has used the allowance.
  bool allowance = false;
  int64_t deletions = 0;
  // Raised when the hand-over ends early (the service stops, the records
  // stop coming: `why` may say why), and by the consumer once it takes no
  // more; `stopping` raises it when the service stops, as long as the
  // consumer runs.
  std::shared_ptr<AbortSignal> records;
  std::shared_ptr<AbortSubscription> stopping;
  std::shared_ptr<StopReason> why;
};

class Consumer {
 public:
  // Queues one batch's text; *queued tells whether it went to a connection
  // that was not ending.
  using SendBatchFn = std::function<Error(std::string text, bool* queued)>;

  struct Deps {
    BoundedQueue<LMInfo>* queue = nullptr;  // the hand-over
    SendBatchFn sendBatch;
    Outbox* outbox = nullptr;  // the status messages
    SyncState* state = nullptr;  // where the cycle's report goes when it ends
    // The service abort signal as it is at each use: its stop is what a
    // report names when the records stopped coming without a reason.
    std::function<std::shared_ptr<AbortSignal>()> abort;
    // Called last on the consumer thread, once the cycle has ended there.
    std::function<void()> ended;
  };

  explicit Consumer(Deps deps) : deps_(std::move(deps)) {}
  ~Consumer() { Join(); }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Starts the consumer of one cycle, which owns `*report` from here on and
  // reports the cycle's end itself. On failure (no thread) `*report` is as
  // it was and the caller ends the cycle. Join the previous consumer first.
  Error Start(ConsumerCycle cycle, CycleReport* report);
  // True while a consumer is still taking jobs.
  bool Running() const { return running_.load(); }
  // Waits until the running consumer (if any) has ended.
  void Join();

 private:
  // The thread's body: sends, then ends the cycle (with what was thrown,
  // when sending threw).
  void run(const ConsumerCycle& cycle);
  // Takes the cycle's jobs and sends them; stops early when the records
  // stop coming.
  void send(const ConsumerCycle& cycle);
  void endCycle();

  const Deps deps_;
  std::thread thread_;
  CycleReport report_;  // the consumer's alone while it runs
  std::atomic<bool> running_{false};
};

}  // namespace orvxia::sync
