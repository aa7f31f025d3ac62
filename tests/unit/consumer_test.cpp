// The consumer alone: jobs handed over through the queue, batches caught
// by a stand-in SendBatch, status messages by a recording outbox. Large
// cycles make their batch texts on helpers: the batches still go in order.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "directorymessage/directorymessage.h"
#include "sync/consumer.h"

namespace orvxia::sync {
namespace {

class RecordingOutbox : public Outbox {
 public:
  Error Send(const std::string&, std::string json, bool* queued) override {
    std::lock_guard lock(mu);
    statuses.push_back(Json::parse(json).at("status").get<std::string>());
    if (queued) *queued = true;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> statuses;
};

// Job i: a deletion for the first `deletions`, then users and groups by turns.
LMInfo Job(size_t i, size_t deletions) {
  LMInfo job;
  job.Type = i < deletions || i % 2 == 0 ? "user" : "group";
  job.Info.Operation = i < deletions ? directorymessage::OpDel : "mod";
  job.Info.UUID = "u" + std::to_string(i);
  return job;
}

struct Case {
  std::string name;
  size_t total;       // the jobs the cycle says it hands over
  size_t handed;      // the jobs it does hand over before its signal is raised (total: all)
  size_t deletions;   // the first jobs are deletions
  int dropFrom = -1;  // the batch (from 0) from which SendBatch finds the connection ending
  int throwAt = -1;   // the batch at which SendBatch throws
  std::string why;    // what the sync thread says when it stops handing over
  // What the cycle sends and reports.
  std::vector<size_t> batchSizes;
  std::vector<std::string> statuses;
  std::string result = kCycleOk;
  std::string error;
  int64_t sentMod = 0, sentDel = 0;
};

TEST(Consumer, BatchesGoInOrderAndTheReportSaysWhatWent) {
  const std::vector<size_t> nine(9, 100);
  auto withLast = [](std::vector<size_t> v, size_t last) {
    v.push_back(last);
    return v;
  };
  const Case cases[] = {
      {"small, made at once", 250, 250, 30, -1, -1, "", {100, 100, 50}, {"up-to-date"}, kCycleOk, "", 220, 30},
      {"large, made on helpers", 950, 950, 0, -1, -1, "", withLast(nine, 50), {"up-to-date"}, kCycleOk, "", 950, 0},
      // The batches made go; the one being gathered does not.
      {"the records stop coming", 950, 420, 0, -1, -1, "password work failed", {100, 100, 100, 100}, {},
       kCycleError, "password work failed", 400, 0},
      {"they stop without a reason", 250, 120, 0, -1, -1, "", {100}, {}, kCycleError,
       "the cycle's records stopped coming", 100, 0},
      {"the connection ends", 950, 950, 10, 4, -1, "", withLast(nine, 50), {}, kCycleError,
       "send batch failed: the cloud connection is ending", 390, 10},
      {"sending throws", 950, 950, 0, -1, 3, "", {100, 100, 100}, {}, kCycleError, "no batch today", 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<LMInfo> queue(ChanSize);
    RecordingOutbox outbox;
    SyncState state;
    std::vector<std::vector<std::string>> batches;  // the uuids of each batch sent, in order
    bool ended = false;
    Consumer consumer({.queue = &queue,
                       .sendBatch =
                           [&](std::string text, bool* queued) -> Error {
                             const int n = static_cast<int>(batches.size());
                             if (n == c.throwAt) throw std::runtime_error("no batch today");
                             const Json j = Json::parse(text);
                             EXPECT_EQ(j.at("type"), "request");
                             std::vector<std::string> uuids;
                             for (const char* list : {"users", "groups"}) {
                               if (j.at(list).is_null()) continue;
                               for (const auto& r : j.at(list)) uuids.push_back(r.at("uuid").get<std::string>());
                             }
                             batches.push_back(std::move(uuids));
                             *queued = c.dropFrom < 0 || n < c.dropFrom;
                             return {};
                           },
                       .outbox = &outbox,
                       .state = &state,
                       .abort = [] { return std::make_shared<AbortSignal>(); },
                       .ended = [&] { ended = true; }});
    auto records = std::make_shared<AbortSignal>();
    auto why = std::make_shared<StopReason>();
    CycleReport report;
    report.result = kCycleOk;
    ASSERT_FALSE(consumer.Start({.total = c.total,
                                 .allowance = false,  // using it up writes the guard's file
                                 .deletions = static_cast<int64_t>(c.deletions),
                                 .records = records,
                                 .why = why},
                                &report));
    std::vector<LMInfo> jobs;
    for (size_t i = 0; i < c.handed; ++i) jobs.push_back(Job(i, c.deletions));
    (void)queue.PushAll(&jobs, records);
    if (c.handed < c.total) {
      {
        std::lock_guard lock(why->mu);
        why->text = c.why;
      }
      records->Raise();
    }
    consumer.Join();

    EXPECT_FALSE(consumer.Running());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(records->IsRaised());  // nothing more is taken
    std::vector<size_t> sizes;
    std::vector<std::string> order;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      order.insert(order.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.batchSizes);
    // Each batch holds its users, then its groups: within a batch the
    // deletions and users come first, and across batches the jobs keep
    // their order.
    size_t at = 0;
    for (const auto& b : batches) {
      std::vector<std::string> want;
      for (size_t i = at; i < at + b.size(); ++i) {
        if (Job(i, c.deletions).Type == "user") want.push_back("u" + std::to_string(i));
      }
      for (size_t i = at; i < at + b.size(); ++i) {
        if (Job(i, c.deletions).Type == "group") want.push_back("u" + std::to_string(i));
      }
      EXPECT_EQ(b, want) << "the batch from job " << at;
      at += b.size();
    }
    EXPECT_EQ(outbox.statuses, c.statuses);
    const auto last = state.Get().last;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->result, c.result);
    EXPECT_EQ(last->error, c.error);
    EXPECT_EQ(last->sentMod, c.sentMod);
    EXPECT_EQ(last->sentDel, c.sentDel);
  }
}

}  // namespace
}  // namespace orvxia::sync
