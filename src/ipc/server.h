// The control socket's server: the listening socket in the data folder,
// the accept step, one reader thread per connection, and an orderly close.
//
// Limits: each request must arrive whole within `requestReadLimit` of the
// previous answer (or of the connect); at most `maxConnections` clients are
// served at once, the next ones are hung up on at once.
//
// The socket file has mode 0600 from the moment it exists: that mode is
// the only access control of the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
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

struct ServerLimits {
  std::chrono::milliseconds requestReadLimit{std::chrono::seconds(60)};
  int maxConnections = 16;
};

// The action table to answer a request with, asked afresh for each request
// (so it follows the device status).
using RouteSource = std::function<std::shared_ptr<const Router>()>;

// True when the client of the request being handled on this thread has hung
// up or its server is closing (a long wait in a handler ends then). False
// outside a request.
bool RequestAbandoned();

class IpcServer : public std::enable_shared_from_this<IpcServer> {
 public:
  IpcServer(std::string address, std::unique_ptr<Listener> listener, std::shared_ptr<const Router> routeMap,
            ServerLimits limits = {});
  IpcServer(std::string address, std::unique_ptr<Listener> listener, RouteSource routes, ServerLimits limits = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Accepts one connection and starts its reader thread. After Close (or
  // while it runs) the accept fails; that is logged at info level, any
  // other accept failure at error level.
  Error Handle();

  // Stops accepting (a Handle waiting in accept returns) and ends every
  // connection that waits for its next request; never blocks. A request
  // being handled is still answered.
  void Shutdown();

  // Shutdown, then closes the listening socket and waits until the requests
  // being handled have been answered. Never waits for an idle client. Safe
  // to call again and from several threads; later calls return success.
  Error Close();

  // Answers one request message on `p` (exactly one response frame).
  void handleRequest(std::string_view rawRequest, IChannel& p);

  // The action table in force now.
  std::shared_ptr<const Router> routes() const { return routes_(); }

 private:
  void serveConnection(int conn);

  const std::string address_;
  const std::unique_ptr<Listener> listener_;
  const RouteSource routes_;
  const ServerLimits limits_;
  const int abortFd_;  // becomes readable when Shutdown starts: wakes the accept and idle readers

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;        // guarded by lock_; set once by Shutdown
  bool closing_ = false;        // guarded by lock_; set once by Close
  bool listenerClosed_ = false;  // guarded by lock_
  int accepting_ = 0;           // guarded by lock_; accepts in progress
  int connections_ = 0;         // guarded by lock_; live connections
};

Result<std::shared_ptr<IpcServer>> newIpcServer(const std::string& address, std::shared_ptr<const Router> routeMap,
                                                ServerLimits limits = {});
Result<std::shared_ptr<IpcServer>> newIpcServer(const std::string& address, RouteSource routes,
                                                ServerLimits limits = {});

}  // namespace orvxia::ipc
