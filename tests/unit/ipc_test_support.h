// Helpers of the control socket tests: a raw client that sends exact bytes
// and reads frames, a server with its accept loop on a thread, and the log
// of the test process.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/server.h"
#include "ipc/wire.h"
#include "logger/logger.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::ipc::testing {

// Every host path of a test process lies under a temporary root: made
// before main, so no path can be taken from the real host first (the agent
// reads the root once, at its first path lookup).
inline const bool kSandboxReady = (orvxia::testing::SandboxRoot(), true);

// Points every component logger of the test process at the sandbox's
// service.log (once) and returns its path.
inline const std::string& TestLogPath() {
  static const std::string path = [] {
    orvxia::testing::SandboxRoot();
    EXPECT_FALSE(utils::Mkdir(utils::GetDataFolder("log"), 0755));
    const std::string p = utils::GetDataFolder("log/service.log");
    logger::ResetLogPathAndLogLevel(p, utils::GetDataFolder("component.debug"));
    return p;
  }();
  return path;
}

// The log written since construction.
class LogMark {
 public:
  LogMark() : start_(orvxia::testing::ReadAll(TestLogPath()).size()) {}
  std::string Text() const { return orvxia::testing::ReadAll(TestLogPath()).substr(start_); }
  // Whether a message was logged at `level` ("error", "warning", "info",
  // "debug") with exactly this text.
  bool Has(const std::string& level, const std::string& msg) const {
    std::string needle = " level=" + level + " msg=";
    logger::AppendValue(needle, msg);
    return Text().find(needle + " ") != std::string::npos;
  }

 private:
  size_t start_;
};

// A client that writes exact bytes and reads frames (reads give up after
// 30 seconds, so a missing answer fails the test instead of hanging it).
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // The next frame's message; nothing when the connection ended (or the
  // read timed out) first.
  std::optional<std::string> ReadFrame() {
    while (true) {
      if (const size_t at = buf_.find(kDelimiter); at != std::string::npos) {
        std::string msg = buf_.substr(0, at);
        buf_.erase(0, at + kDelimiter.size());
        return msg;
      }
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // A stop and continue of the process ends a read with a time limit
      // early (EINTR), even without a signal handler.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Sends one framed request and reads its answer.
  std::optional<std::string> Call(std::string_view request) {
    if (!Send(std::string(request) + std::string(kDelimiter))) return std::nullopt;
    return ReadFrame();
  }
  // Bytes received but not yet returned as a frame.
  const std::string& leftover() const { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server on `address` whose accept loop runs on its own thread until the
// server is closed.
class RunningServer {
 public:
  RunningServer(const std::string& address, std::shared_ptr<const Router> routes) {
    auto s = newIpcServer(address, std::move(routes));
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return;
    server_ = *s;
    loop_ = std::thread([srv = server_] {
      while (srv->Handle().ok()) {
      }
    });
  }
  ~RunningServer() { Stop(); }
  IpcServer* operator->() { return server_.get(); }
  explicit operator bool() const { return server_ != nullptr; }
  // Closes the server (waiting for open connections) and joins the loop.
  void Stop() {
    if (!server_) return;
    (void)server_->Close();
    if (loop_.joinable()) loop_.join();
  }

 private:
  std::shared_ptr<IpcServer> server_;
  std::thread loop_;
};

}  // namespace orvxia::ipc::testing
