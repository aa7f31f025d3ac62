/*
 * Serves the control socket: it accepts clients, reads their requests one after another on a
 * thread per connection and answers them from the action table in force. newIpcServer binds the
 * socket and builds the server; a caller then repeats Handle, which accepts one client and starts
 * serveConnection, which in turn passes each message to handleRequest. Shutdown makes abortFd_
 * readable, and that descriptor wakes both the accept and the idle readers. The flags and counters
 * under lock_ let Close wait in order: first for accepts in progress, then for live connections.
 */
#include "ipc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/guard.h"
#include "base/heartbeat.h"
#include "ipc/log.h"
#include "ipc/wire.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::ipc {

logger::Logger& log = logger::New("lib_ipc");

std::string Addr() { return utils::GetDataFolder(kSocketName); }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Error Listener::Close() {
  const int fd = fd_;
  // Cleared before the close, whatever its result, so the destructor cannot close a number that
  // has since been given to another file.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return utils::ErrnoError("close", "", errno);
  return {};
}

Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
  if (Error err = utils::RemoveAll(address)) return err;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The ending NUL needs room too: with the 108 bytes of sun_path on Linux, the longest path is
  // 107.
  if (address.size() >= sizeof(addr.sun_path)) return utils::ErrnoError("bind", address, ENAMETOOLONG);
  std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);

  // Non-blocking, so that an accept whose client has gone returns EAGAIN instead of blocking past
  // a shutdown.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return utils::ErrnoError("socket", address, errno);
  auto listener = std::make_unique<Listener>(fd);
  // bind creates the file with 0777 less the umask. With 0177 it is born
  // 0600, so there is no moment in which another account could connect;
  // the chmod below only makes the mode independent of the umask.
  const mode_t old = ::umask(0177);
  // The mask holds for the whole process, so only the bind belongs between the two umask calls.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(old);
  if (bound != 0) return utils::ErrnoError("bind", address, bindErr);
  if (::listen(fd, SOMAXCONN) != 0) return utils::ErrnoError("listen", address, errno);
  if (::chmod(address.c_str(), 0600) != 0) return utils::ErrnoError("chmod", address, errno);
  return listener;
}

namespace {

int makeAbortFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

RouteSource fixedRoutes(std::shared_ptr<const Router> routes) {
  return [routes = std::move(routes)] { return routes; };
}

// The request being handled on this thread: its connection and the server's
// wake descriptor.
struct CurrentRequest {
  int conn = -1;
  int wake = -1;
};
// Each connection has its own thread, so handlers need no argument to ask RequestAbandoned. Work a
// handler moves to another thread sees conn -1 there and is told false.
thread_local CurrentRequest currentRequest;

// How often an idle accept wakes to show it is alive.
constexpr int kIdleBeatMs = 5000;

}  // namespace

bool RequestAbandoned() {
  if (currentRequest.conn < 0) return false;
  // POLLHUP, not POLLRDHUP: a client that only shut down its sending side
  // after its request still waits for the answer.
  pollfd fds[2] = {{currentRequest.conn, 0, 0}, {currentRequest.wake, POLLIN, 0}};
  if (::poll(fds, 2, 0) <= 0) return false;
  return (fds[0].revents & (POLLHUP | POLLERR)) != 0 || fds[1].revents != 0;
}

Result<std::shared_ptr<IpcServer>> newIpcServer(const std::string& address, RouteSource routes, ServerLimits limits) {
  auto listener = Listen(address);
  if (!listener.ok()) return listener.error();
  try {
    // The constructor throws when it gets no eventfd; the listener is then closed during
    // unwinding.
    return std::make_shared<IpcServer>(address, std::move(*listener), std::move(routes), limits);
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

Result<std::shared_ptr<IpcServer>> newIpcServer(const std::string& address, std::shared_ptr<const Router> routeMap,
                                                ServerLimits limits) {
  return newIpcServer(address, fixedRoutes(std::move(routeMap)), limits);
}

IpcServer::IpcServer(std::string address, std::unique_ptr<Listener> listener, std::shared_ptr<const Router> routeMap,
                     ServerLimits limits)
    : IpcServer(std::move(address), std::move(listener), fixedRoutes(std::move(routeMap)), limits) {}

IpcServer::IpcServer(std::string address, std::unique_ptr<Listener> listener, RouteSource routes, ServerLimits limits)
    : address_(std::move(address)),
      listener_(std::move(listener)),
      routes_(std::move(routes)),
      limits_(limits),
      abortFd_(makeAbortFd()) {}

IpcServer::~IpcServer() { ::close(abortFd_); }

Error IpcServer::Handle() {
  bool stopped;
  {
    // Test and count share one lock: either Handle sees stopped_, or Close sees the count and
    // leaves the listener open until this accept is over.
    std::lock_guard<std::mutex> l(lock_);
    stopped = stopped_;
    if (!stopped) ++accepting_;
  }
  if (stopped) {
    log.Infof("ipc need to stop, stop handle");
    return Error("accept unix " + address_ + ": the server is closed");
  }
  int conn = -1;
  Error err;
  while (true) {
    // Woken every few seconds while idle, so that the watchdog check sees
    // this thread alive.
    BeatThisThread();
    pollfd fds[2] = {{abortFd_, POLLIN, 0}, {listener_->fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, kIdleBeatMs);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      err = utils::ErrnoError("poll", address_, errno);
      break;
    }
    // Looked at before the listener, so a client already queued is not accepted once this wake-up
    // is seen.
    if (fds[0].revents != 0) {
      err = Error("accept unix " + address_ + ": the server is closed");
      break;
    }
    conn = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) break;
    // The peer may have gone between poll and accept, or another thread
    // took the connection: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    err = utils::ErrnoError("accept", address_, errno);
    break;
  }
  bool stopping;
  bool full = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    --accepting_;
    stopping = stopped_;
    // The accept turns into a counted connection under one lock, so Close never finds both
    // counters at zero with a client in between. With a limit of 16, a client that comes while 16
    // are live is turned away and not counted.
    if (!err) {
      full = connections_ >= limits_.maxConnections;
      if (!full) ++connections_;
    }
  }
  changed_.notify_all();
  if (full) {
    // Hung up on at once: a client that holds many connections open must
    // not starve the others of threads and descriptors.
    ::close(conn);
    log.Warnf("too many connections, the new one is closed");
    // Success, so that the loop in RunIpcThread accepts again without its pause.
    return {};
  }
  if (err) {
    if (stopping) {
      log.Infof("ipc need to stop, stop handle");
    } else {
      log.Errorf("accept failed (%v)", err);
    }
    return err;
  }
  // The thread owns a reference to the server, so the server and its abortFd_ last as long as the
  // reader does.
  auto reader = StartThread([self = shared_from_this(), conn] { self->serveConnection(conn); });
  if (!reader.ok()) {
    ::close(conn);
    {
      std::lock_guard<std::mutex> l(lock_);
      --connections_;
    }
    changed_.notify_all();
    log.Errorf("accept failed (%v)", reader.error());
    return reader.error();
  }
  reader->detach();
  return {};
}

void IpcServer::serveConnection(int conn) {
  try {
    StringIpc framed(conn, kDelimiter, kMaxTokenSize);
    framed.SetWakeFd(abortFd_);
    ChannelPipe pipe(framed);
    while (true) {
      framed.SetDeadline(std::chrono::steady_clock::now() + limits_.requestReadLimit);
      auto message = pipe.Read();
      if (!message.ok()) {
        log.Errorf("channel closed unexpectedly (%v)", message.error());
        break;
      }
      if (!*message) {
        log.Debugf("channel closed by client");
        break;
      }
      currentRequest = {conn, abortFd_};
      // A request whose handling throws is answered as an internal failure;
      // the connection goes on with the next one.
      if (Error err = Guarded([&] { handleRequest(**message, pipe); })) {
        log.Errorf("Handle request failed (%v)", err);
        responseError(pipe, {E_INTERNAL, "internal service error"});
      }
      currentRequest = {};
    }
  } catch (const std::exception& e) {
    // Caught here so that the close and the countdown below still happen; without them Close would
    // wait forever.
    currentRequest = {};
    log.Errorf("serve connection failed (%v)", e.what());
  }
  ::close(conn);
  {
    // Counted down after the close, so zero connections means that their descriptors are released
    // too.
    std::lock_guard<std::mutex> l(lock_);
    --connections_;
  }
  changed_.notify_all();
}

void IpcServer::handleRequest(std::string_view rawRequest, IChannel& p) {
  auto req = ParseRequest(rawRequest);
  if (!req.ok()) {
    log.Errorf("Fail to parse request (%v, %v)", req.error(), DescribeUnreadableRequest(rawRequest));
    responseError(p, {E_INVALID_REQUEST, "invalid request"});
    return;
  }
  // Taken once and held to the end, so a change of device status cannot pull the table from under
  // the handler.
  const auto routeMap = routes_();
  const auto route = routeMap ? routeMap->Route(req->Action) : std::nullopt;
  if (!route || !route->Handler) {
    log.Errorf("Request of unknown action (%v)", req->Action);
    responseError(p, {E_INVALID_REQUEST, "unknown action"});
    return;
  }
  const Response resp = route->Handler->Handle(req->Data);
  ErrorResult failure;
  std::string text;
  try {
    text = DumpJson(resp.ToJson());
  } catch (const std::exception& e) {
    log.Errorf("Encode response failed (%v)", e.what());
    failure = {E_INTERNAL, "encode response failed"};
  }
  if (failure.Code == E_NONE) {
    if (Error err = p.Write(text)) {
      log.Errorf("Send response failed (%v)", err);
      failure = {E_INTERNAL, "write response failed"};
    }
  }
  // Called after an encode or write failure as well, with the handler's own response; the error
  // answer is sent after it.
  route->Handler->AfterHandle(resp);
  if (failure.Code != E_NONE) responseError(p, failure);
}

void IpcServer::Shutdown() {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stopped_) return;
    // Set before the write, so that a Handle woken by it finds stopped_ and logs an orderly stop
    // instead of an error.
    stopped_ = true;
  }
  // An eventfd takes a value of eight bytes. Nothing here reads it back, so it stays readable and
  // also wakes those who poll later.
  const uint64_t one = 1;
  (void)!::write(abortFd_, &one, sizeof one);
}

Error IpcServer::Close() {
  std::unique_lock<std::mutex> l(lock_);
  if (closing_) {
    // Zero connections alone would not do: that can be so while the first caller still has the
    // listener open.
    changed_.wait(l, [&] { return listenerClosed_ && connections_ == 0; });
    return {};
  }
  closing_ = true;
  // Shutdown takes the same lock, which is not recursive.
  l.unlock();
  Shutdown();
  // The descriptor is released only once no accept uses it any more.
  l.lock();
  changed_.wait(l, [&] { return accepting_ == 0; });
  l.unlock();
  Error err = listener_->Close();
  if (err) log.Warnf("ipc close failed %v", err);
  l.lock();
  listenerClosed_ = true;
  changed_.notify_all();
  // A handler must not call Close, because its own connection counts until serveConnection ends.
  changed_.wait(l, [&] { return connections_ == 0; });
  return err;
}

}  // namespace orvxia::ipc
