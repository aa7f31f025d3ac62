// A few helper threads that run jobs in the order they were submitted.
//
// The sync cycle's helpers all have the same life: started for one step,
// given jobs in order, stopped and joined before the step ends, whatever way
// it ends. A job that throws ends alone: its helper goes on with the next
// one, and the pool counts it (a job whose failure matters catches its own
// and says so). A pool that could start no helper (the system refused the
// threads) still works: Wait and RunOne run its jobs on the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace orvxia {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  WorkerPool() = default;
  // Starts up to `helpers` helpers (see Start).
  explicit WorkerPool(size_t helpers) { Start(helpers); }
  // Stops, then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts up to `more` helpers beside those already running; a thread the
  // system cannot make means fewer (startFailed says so). Returns how many
  // the pool has now. Not after Stop.
  size_t Start(size_t more);
  size_t helpers() const { return threads_.size(); }
  bool startFailed() const { return startFailed_; }

  // Queues `job`; helpers take the jobs in the order they were submitted.
  // False once the pool is stopped: the job is dropped.
  bool Submit(Job job);
  // Runs the oldest queued job on the calling thread; false when none is
  // queued.
  bool RunOne();
  // Returns once every job submitted so far has ended; with no helper the
  // calling thread runs them itself.
  void Wait();
  // No queued job starts any more (they are dropped) and Submit drops what
  // comes; the jobs running end first, on their own time.
  void Stop();
  // Stops, then waits for the helpers to end.
  void Join();

  // How many jobs ended by a throw, and what the first one threw.
  size_t thrown() const;
  Error firstThrown() const;

 private:
  void Work();
  // Runs `job`, counting what it throws.
  void Run(Job& job);

  mutable std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Job> queue_;  // guarded by mu_
  size_t running_ = 0;     // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  size_t thrown_ = 0;      // guarded by mu_
  Error firstThrown_;      // guarded by mu_
  std::vector<std::thread> threads_;  // the owner's alone
  bool startFailed_ = false;
};

}  // namespace orvxia
