/*
 * Runs posted jobs one after another on a detached worker per queue; Post starts the worker on
 * first use and never waits for room.
 */
#include "sync/background_jobs.h"

#include <system_error>
#include <thread>

#include "utils/service_abort.h"
#include "sync/log.h"

namespace orvxia::sync {

JobQueue::JobQueue(std::string name, size_t capacity) : name_(std::move(name)), jobs_(capacity) {}

bool JobQueue::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& e) {
        channelLog.Errorf("start %v worker failed: %v", name_, e.what());
        return false;
      }
      started_ = true;
    }
  }
  // Counted before the push: the worker may finish the job at once, and its decrement would
  // otherwise wrap the unsigned count below zero.
  ++pending_;
  if (jobs_.Push(std::move(job), nullptr, BoundedQueue<std::function<void()>>::Timeout::zero()) != QueueWait::kOk) {
    --pending_;
    channelLog.Errorf("%v queue is full, the order is dropped", name_);
    return false;
  }
  return true;
}

void JobQueue::run() {
  const auto stop = utils::ProcessStopCtx();
  while (true) {
    auto job = jobs_.Pop(stop);
    if (!job) break;
    try {
      (*job)();
    } catch (const std::exception& e) {
      channelLog.Errorf("%v job failed: %v", name_, e.what());
    }
    --pending_;
  }
}

// Allocated and never deleted, here and in the two queues below, so a detached worker cannot
// outlive its queue during exit.
JobQueue& PasswordJobs() {
  static auto* q = new JobQueue("password write-back", 64);
  return *q;
}

JobQueue& CleanupJobs() {
  static auto* q = new JobQueue("cycle clean-up", 16);
  return *q;
}

JobQueue& UpgradeJobs() {
  static auto* q = new JobQueue("self-update", 1);
  return *q;
}

}  // namespace orvxia::sync
