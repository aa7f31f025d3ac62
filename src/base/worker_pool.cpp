#include "base/worker_pool.h"

#include "base/guard.h"

namespace orvxia {

WorkerPool::~WorkerPool() { Join(); }

size_t WorkerPool::Start(size_t more) {
  for (size_t i = 0; i < more; ++i) {
    auto helper = StartThread([this] { Work(); });
    if (!helper.ok()) {
      startFailed_ = true;  // fewer helpers; with none, the caller runs the jobs
      break;
    }
    threads_.push_back(std::move(*helper));
  }
  return threads_.size();
}

bool WorkerPool::Submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
  return true;
}

bool WorkerPool::RunOne() {
  Job job;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
  }
  Run(job);
  return true;
}

void WorkerPool::Wait() {
  if (threads_.empty()) {
    while (RunOne()) {
    }
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return (queue_.empty() || stopping_) && running_ == 0; });
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_all();
  idle_.notify_all();
}

void WorkerPool::Join() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::thrown() const {
  std::lock_guard lock(mu_);
  return thrown_;
}

Error WorkerPool::firstThrown() const {
  std::lock_guard lock(mu_);
  return firstThrown_;
}

void WorkerPool::Run(Job& job) {
  Error err = Guarded(job);
  job = nullptr;  // what the job held goes before the pool says it ended
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    if (err) {
      if (thrown_++ == 0) firstThrown_ = std::move(err);
    }
    --running_;
    idle = running_ == 0 && queue_.empty();
  }
  if (idle) idle_.notify_all();
}

void WorkerPool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    Run(job);
  }
}

}  // namespace orvxia
