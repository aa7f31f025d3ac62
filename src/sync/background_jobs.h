// Work that a cloud message orders and that may take long (a password
// written to the directory, a package downloaded) runs on a queue of its
// own, off the thread that dispatches the cloud's messages: acknowledgements,
// a reset and the lifecycle messages are handled while it runs.
//
// Each queue has one worker thread, started with its first job, that runs
// the jobs in order and ends when the process stops. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bounded_queue.h"

namespace orvxia::sync {

class JobQueue {
 public:
  JobQueue(std::string name, size_t capacity);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues a job; false when the queue is full (the job is dropped) or the
  // worker cannot be started.
  bool Post(std::function<void()> job);
  // Jobs queued or running (tests).
  size_t pending() const { return pending_; }

 private:
  void run();

  const std::string name_;
  BoundedQueue<std::function<void()>> jobs_;
  std::atomic<size_t> pending_{0};
  std::mutex lock_;
  bool started_ = false;  // guarded by lock_
};

// The queue of password write-backs and the queue of self-updates.
JobQueue& PasswordJobs();
JobQueue& UpgradeJobs();
// Frees what a finished sync cycle leaves behind, off the sync thread.
JobQueue& CleanupJobs();

}  // namespace orvxia::sync
