// An in-memory ConnectionInterface: the test plays the cloud by pushing
// incoming frames and reading what the agent wrote.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/message.h"

namespace orvxia::testing {

class MemoryConnection : public websocket::ConnectionInterface {
 public:
  // Incoming frames, as the cloud would send them.
  void PushIncoming(int type, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    incoming_.push_back({type, std::move(data)});
    cv_.notify_all();
  }
  // While blocked, writes wait (as a stalled network would).
  void BlockWrites(bool blocked) {
    std::lock_guard<std::mutex> lock(mu_);
    writesBlocked_ = blocked;
    cv_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  // Frames written so far, also those not kept.
  size_t WrittenCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return writtenCount_;
  }
  // Whether written frames are kept for Written() (the default); a
  // benchmark measuring the agent's memory only counts them.
  void KeepWritten(bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keepWritten_ = keep;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Waits until at least n frames were written.
  bool WaitWritten(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return written_.size() >= n; });
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Result<websocket::ReadResult> ReadMessage() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
    if (!incoming_.empty()) {
      auto r = std::move(incoming_.front());
      incoming_.pop_front();
      return r;
    }
    return Error("use of closed network connection");
  }
  Error WriteMessage(int type, std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !writesBlocked_; });
    if (closed_) return Error("use of closed network connection");
    if (type != websocket::TextMessage) return Error("unexpected frame type");
    ++writtenCount_;
    if (keepWritten_) written_.emplace_back(data);
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<websocket::ReadResult> incoming_;
  std::vector<std::string> written_;
  size_t writtenCount_ = 0;
  bool keepWritten_ = true;
  bool closed_ = false;
  bool writesBlocked_ = false;
};

}  // namespace orvxia::testing
