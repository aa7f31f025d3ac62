/*
 * Talks to a UNIX stream socket in frames, each a JSON text ended by a delimiter. Connect yields a
 * client that owns the descriptor; Call then builds a request, passes it to Send, and parses the
 * frame Receive returns. Bytes read beyond one frame stay in the client for the next Receive, so
 * requests and answers are matched by order alone.
 */
#include "ipc/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/wire.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::ipc {

const ErrorId ErrUnreachable{"agent unreachable"};

std::string ClientSocketPath() { return utils::GetDataFolder(kSocketName); }

namespace {

// Milliseconds left until the deadline (at least 1 while any is left), 0
// when it has passed, -1 without one.
int msLeft(const IpcClient::Deadline& deadline) {
  // Rounding up keeps a remainder of 0.3 ms at 1, since 0 would read as expired; the cap of 1 <<
  // 30 keeps a distant deadline within int.
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

Error timedOut() { return Error("the agent did not answer in time"); }

}  // namespace

Result<IpcClient> IpcClient::Connect(const std::string& path, Deadline deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a length equal to the array's size is already
  // too long.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error(utils::ErrnoError("connect", path, ENAMETOOLONG).text(), Error(), &ErrUnreachable);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(utils::ErrnoError("socket", path, errno).text(), Error(), &ErrUnreachable);
  // From here the client owns the descriptor, and every early return below closes it through the
  // destructor.
  IpcClient client(fd, deadline);
  if (const int ms = msLeft(deadline); ms >= 0) {
    // A listener whose backlog is full keeps a blocking connect waiting.
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // A connect that outlasts the send timeout fails with one of these codes, so they are reported
    // as a timeout.
    if (errno == EAGAIN || errno == EINPROGRESS) return Error(timedOut().text(), Error(), &ErrUnreachable);
    return Error(utils::ErrnoError("connect", path, errno).text(), Error(), &ErrUnreachable);
  }
  return client;
}

IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

IpcClient::IpcClient(int fd, Deadline deadline) : fd_(fd), deadline_(deadline), answerLimit_(kMaxTokenSize) {}

Error IpcClient::Send(std::string_view message) {
  std::string frame(message);
  frame.append(kDelimiter);
  size_t done = 0;
  while (done < frame.size()) {
    // send may take only part of the frame, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::ErrnoError("write", "", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> IpcClient::Receive() {
  // Where the delimiter may start that the bytes scanned so far lack: a long
  // answer is scanned once, not again at every read.
  size_t from = 0;
  while (true) {
    // Searching before waiting lets a frame that is already buffered be returned without touching
    // the socket, even past the deadline.
    if (const size_t at = pending_.find(kDelimiter, from); at != std::string::npos) {
      std::string message = pending_.substr(0, at);
      pending_.erase(0, at + kDelimiter.size());
      return message;
    }
    // The tail may hold the beginning of a split delimiter: with a 3-byte delimiter and 10 bytes
    // pending, the next search starts at 8.
    if (pending_.size() >= kDelimiter.size()) from = pending_.size() - kDelimiter.size() + 1;
    if (pending_.size() >= answerLimit_) return Error("the agent's answer is too long");
    if (const int ms = msLeft(deadline_); ms >= 0) {
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ms == 0 ? 0 : ::poll(&pfd, 1, ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return timedOut();
    }
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::ErrnoError("read", "", errno);
    }
    if (n == 0) return Error("the agent closed the connection without an answer");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Result<Answer> IpcClient::Call(std::string_view action, const std::optional<Json>& data) {
  Json request = Json::object();
  request["action"] = action;
  if (data) request["data"] = *data;
  // '^' appears in JSON text only inside strings, where \u005e means the
  // same; so no text a caller passes can form the frame delimiter.
  std::string text;
  for (const char c : DumpJson(request)) {
    if (c == '^') {
      text += "\\u005e";
    } else {
      text += c;
    }
  }
  // Measured after escaping, where each '^' counts as six bytes.
  if (text.size() > kMaxMessageSize) return Error("the request is too long");
  if (Error err = Send(text)) return err;
  auto reply = Receive();
  if (!reply.ok()) return reply.error();
  auto j = ParseJson(*reply);
  if (!j.ok() || !j->is_object()) return Error("the agent's answer is not a JSON object");
  Answer answer;
  if (Error err = ReadBool(*j, "success", &answer.success)) return err;
  // Without a "data" member the answer keeps its default Json value.
  if (auto it = j->find("data"); it != j->end()) answer.data = *it;
  return answer;
}

}  // namespace orvxia::ipc
