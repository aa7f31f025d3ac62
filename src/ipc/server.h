// The control socket's server: the listening socket in the data folder,
// the accept step, one reader thread per connection, and an orderly close.
//
// The socket file has mode 0600 from the moment it exists: that mode is
// the only access control of the channel.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/channel.h"
#include "ipc/router.h"

namespace orvxia::ipc {

// <data folder>/orvxia-service.sock
std::string Addr();

// A listening UNIX stream socket; owns the descriptor.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  // Closes the descriptor now; the error of the close, if any.
  Error Close();

 private:
  int fd_;
};

// Removes whatever is at `address` (a stale socket, a file, a whole
// directory tree), binds a UNIX stream socket there with mode 0600 and
// listens on it.
Result<std::unique_ptr<Listener>> Listen(const std::string& address);

class IpcServer : public std::enable_shared_from_this<IpcServer> {
 public:
  IpcServer(std::string address, std::unique_ptr<Listener> listener, std::shared_ptr<const Router> routeMap);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Accepts one connection and starts its reader thread. After Close (or
  // while it runs) the accept fails; that is logged at info level, any
  // other accept failure at error level.
  Error Handle();

  // Stops accepting (a Handle waiting in accept returns), closes the
  // listening socket and waits until every open connection has ended on
  // its own. Connections are not cut. Safe to call again and from several
  // threads; later calls return success.
  Error Close();

  // Answers one request message on `p` (exactly one response frame).
  void handleRequest(std::string_view rawRequest, IChannel& p);

  const Router& routes() const { return *routeMap_; }

 private:
  void serveConnection(int conn);

  const std::string address_;
  const std::unique_ptr<Listener> listener_;
  const std::shared_ptr<const Router> routeMap_;
  const int abortFd_;  // becomes readable when Close starts: wakes the accept

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;        // guarded by lock_; set once by Close
  bool listenerClosed_ = false;  // guarded by lock_
  int accepting_ = 0;           // guarded by lock_; accepts in progress
  int connections_ = 0;         // guarded by lock_; live connections
};

Result<std::shared_ptr<IpcServer>> newIpcServer(const std::string& address, std::shared_ptr<const Router> routeMap);

}  // namespace orvxia::ipc
