#include "sync/consumer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <vector>

#include "base/cpus.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/worker_pool.h"
#include "directorymessage/directorymessage.h"
#include "sync/delete_guard.h"
#include "sync/log.h"

namespace orvxia::sync {

using directorymessage::UpdateUsersAndGroupsReq;

void UpdateSyncingStatus(Outbox& outbox, const std::string& status) {
  UpdateUsersAndGroupsReq req;
  req.Type = "status";
  req.Status = status;
  if (Error err = outbox.Send(directorymessage::ChannelUserAndGroupUpdate, req.Marshal(), nullptr)) {
    channelLog.Errorf("updateSyncingStatus failed: %v", err);
  }
}

void UseUpDeletionAllowance() {
  if (Error err = UseUpAllowance()) channelLog.Errorf("deletion guard: the allowance is not used up: %v", err);
}

namespace {

// The texts of a cycle's batches, made on helpers while the consumer
// gathers the next batches and sends the finished ones, in order. A first
// sync's batch is a hundred records, about 170 KB of JSON: making that text
// is most of the consumer's work. Without helpers, Add makes it at once.
class BatchTexts {
 public:
  // What a batch counts, and whether it is the cycle's last.
  struct Counts {
    int64_t mod = 0, del = 0;
    bool last = false;
  };

  // Fewer helpers when the system refuses threads; with none, each text is
  // made here.
  explicit BatchTexts(size_t helpers) { pool_.Start(helpers); }

  void Add(UpdateUsersAndGroupsReq batch, Counts counts) {
    auto slot = std::make_unique<Slot>();
    slot->batch = std::move(batch);
    slot->counts = counts;
    Slot* s = slot.get();
    order_.push_back(std::move(slot));
    if (pool_.helpers() == 0 || !pool_.Submit([this, s] {
          Make(s);
          made_.notify_all();
        })) {
      Make(s);
    }
  }

  // Batches added and not yet taken.
  size_t pending() const { return order_.size(); }

  // Whether the oldest batch's text is made.
  bool OldestReady() {
    std::lock_guard lock(mu_);
    return !order_.empty() && order_.front()->done;
  }

  // The oldest batch's text, once made, and its counts; what making it
  // threw is thrown here.
  std::string TakeOldest(Counts* counts) {
    std::unique_ptr<Slot> slot = std::move(order_.front());
    order_.pop_front();
    {
      std::unique_lock lock(mu_);
      made_.wait(lock, [&] { return slot->done; });
    }
    if (slot->thrown) std::rethrow_exception(slot->thrown);
    *counts = slot->counts;
    return std::move(slot->text);
  }

 private:
  struct Slot {
    UpdateUsersAndGroupsReq batch;
    Counts counts;
    std::string text;
    std::exception_ptr thrown;
    bool done = false;  // guarded by mu_ once submitted
  };

  void Make(Slot* s) {
    try {
      s->text = s->batch.Marshal();
      s->batch = UpdateUsersAndGroupsReq();  // its records are in the text now
    } catch (...) {
      s->thrown = std::current_exception();
    }
    std::lock_guard lock(mu_);
    s->done = true;
  }

  std::deque<std::unique_ptr<Slot>> order_;  // consumer only
  std::mutex mu_;
  std::condition_variable made_;
  // Last: its helpers end before the slots and the lock they use go.
  WorkerPool pool_;
};

// From this many records a cycle's batch texts are made on helpers; this
// many helpers, and batches made ahead of the one being sent.
constexpr size_t kRecordsWorthBatchHelpers = 4 * PackageSize;
constexpr size_t kBatchHelpers = 2;
constexpr size_t kBatchesAhead = 3;

UpdateUsersAndGroupsReq FreshBatch() {
  UpdateUsersAndGroupsReq batch;
  batch.Type = "request";
  return batch;
}

// One cycle's batches: gathered job by job, made, and sent in order, with
// what each sent counted in the report.
class Batches {
 public:
  Batches(size_t total, const Consumer::SendBatchFn& send, Outbox& outbox, CycleReport& report)
      : send_(send),
        outbox_(outbox),
        report_(report),
        texts_(total >= kRecordsWorthBatchHelpers && UsableCpus() > 1 ? kBatchHelpers : 0) {}

  // Adds one job to the batch being gathered; `last` when it is the cycle's
  // last job.
  void Add(LMInfo& job, bool last) {
    auto& list = job.Type == "user" ? batch_.UpdateUsersInfo : batch_.UpdateGroupsInfo;
    if (job.Type == "user" || job.Type == "group") {
      (job.Info.Operation == directorymessage::OpDel ? del_ : mod_) += 1;
      if (!list) list.emplace();
      list->push_back(std::move(job.Info));
    }
    if (++jobs_ < PackageSize && !last) return;
    texts_.Add(std::move(batch_), {mod_, del_, last});
    mod_ = del_ = 0;
    // What is made goes at once; more than a few batches ahead, the
    // consumer waits for the oldest.
    while (texts_.pending() > (last ? 0 : kBatchesAhead) || texts_.OldestReady()) sendOldest();
    if (last) return;
    batch_ = FreshBatch();
    jobs_ = 0;
  }

  // Sends the batches made so far, as they would have gone.
  void Flush() {
    while (texts_.pending() > 0) sendOldest();
  }

 private:
  void sendOldest() {
    BatchTexts::Counts c;
    std::string text = texts_.TakeOldest(&c);
    bool queued = false;
    if (Error err = send_(std::move(text), &queued)) {
      // Lost; its objects stay unacknowledged and go again next cycle.
      report_.result = kCycleError;
      report_.error = Sprintf("send batch failed: %v", err);
    } else if (!queued) {
      // Dropped with the ending connection: not sent either.
      dropped_ = true;
      report_.result = kCycleError;
      report_.error = "send batch failed: the cloud connection is ending";
    } else {
      report_.sentMod += c.mod;
      report_.sentDel += c.del;
    }
    if (c.last && !dropped_) UpdateSyncingStatus(outbox_, directorymessage::StatusUpToDate);
  }

  const Consumer::SendBatchFn& send_;
  Outbox& outbox_;
  CycleReport& report_;
  UpdateUsersAndGroupsReq batch_ = FreshBatch();
  size_t jobs_ = 0;                // in the batch being gathered
  int64_t mod_ = 0, del_ = 0;      // the records of the batch being gathered
  bool dropped_ = false;           // a batch went nowhere: the cloud is not up to date
  BatchTexts texts_;
};

}  // namespace

Error Consumer::Start(ConsumerCycle cycle, CycleReport* report) {
  running_ = true;
  report_ = std::move(*report);  // the consumer's from its start
  auto thread = StartThread([this, cycle = std::move(cycle)] { run(cycle); });
  if (!thread.ok()) {
    running_ = false;
    *report = std::move(report_);
    return thread.error();
  }
  thread_ = std::move(*thread);
  return {};
}

void Consumer::Join() {
  if (thread_.joinable()) thread_.join();
}

void Consumer::run(const ConsumerCycle& cycle) {
  if (Error err = Guarded([&] { send(cycle); })) {
    channelLog.Errorf("Consumer Thread failed: %v", err);
    // The cycle ends here, in the status too (a throw comes before the
    // consumer's own end: nothing follows that which could throw).
    report_.result = kCycleError;
    report_.error = err.text();
    endCycle();
  }
  cycle.records->Raise();  // nothing more is taken from the queue
  if (deps_.ended) deps_.ended();
}

void Consumer::send(const ConsumerCycle& cycle) {
  Batches batches(cycle.total, deps_.sendBatch, *deps_.outbox, report_);
  // Taken from the queue in runs: never more than this cycle's jobs.
  std::vector<LMInfo> taken;
  taken.reserve(PackageSize);
  size_t next = 0;  // the job of `taken` to batch next
  for (size_t left = cycle.total; left > 0; --left) {
    if (next == taken.size()) {
      taken.clear();
      next = 0;
      (void)deps_.queue->PopSome(&taken, std::min(left, PackageSize), cycle.records);
    }
    if (next == taken.size()) {  // the records stopped coming
      batches.Flush();
      channelLog.Infof("Consumer Thread Stop");
      report_.result = kCycleError;
      std::lock_guard lock(cycle.why->mu);
      report_.error = !cycle.why->text.empty()    ? cycle.why->text
                      : deps_.abort()->IsRaised() ? "the service is stopping"
                                                  : "the cycle's records stopped coming";
      break;
    }
    batches.Add(taken[next++], left == 1);
  }
  // Only a cycle that handed every deletion to an open connection, and
  // ended well, has used the allowance.
  if (cycle.allowance && report_.result == kCycleOk && report_.sentDel == cycle.deletions) UseUpDeletionAllowance();
  endCycle();
}

void Consumer::endCycle() {
  report_.ended = std::chrono::system_clock::now();
  deps_.state->CycleEnded(std::move(report_));
  running_ = false;
}

}  // namespace orvxia::sync
