// A client of the agent's control socket, for local tools: one connection,
// requests answered one after another.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvxia::ipc {

// The socket path local tools use: the agent's data folder (under
// ORVXIA_ROOT when that is set) joined with the socket name.
std::string ClientSocketPath();

// A connect failure carries this identity (the agent is not listening, or
// this account may not open the socket).
extern const ErrorId ErrUnreachable;

// The parts of an answer.
struct Answer {
  bool success = false;
  Json data;  // the result record, or {"code":..,"reason":..} on failure
};

class IpcClient {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // With a deadline, the connect and every later wait for an answer end at
  // it with an error ("the agent did not answer in time").
  static Result<IpcClient> Connect(const std::string& path, Deadline deadline = std::nullopt);
  IpcClient(IpcClient&& other) noexcept
      : fd_(other.fd_), deadline_(other.deadline_), answerLimit_(other.answerLimit_) {
    other.fd_ = -1;
  }
  IpcClient& operator=(IpcClient&&) = delete;
  IpcClient(const IpcClient&) = delete;
  ~IpcClient();

  // Sends one request and waits for its answer.
  Result<Answer> Call(std::string_view action, const std::optional<Json>& data = std::nullopt);

  // Answers (frames, the delimiter included) longer than this end the call
  // with an error: kMaxTokenSize unless raised for an action whose answers
  // list objects (kMaxListingAnswerSize).
  void SetAnswerLimit(size_t bytes) { answerLimit_ = bytes; }

  // The framing underneath: one message out, one message in.
  Error Send(std::string_view message);
  Result<std::string> Receive();

 private:
  IpcClient(int fd, Deadline deadline);
  int fd_;
  Deadline deadline_;
  size_t answerLimit_;
  std::string pending_;  // bytes received past the last message
};

}  // namespace orvxia::ipc
