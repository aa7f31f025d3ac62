/*
 * Turns the byte stream of a connected socket into whole messages and back. Reading gathers
 * received bytes in one buffer, cuts a message off at the first delimiter and keeps what follows
 * for the next call. ChannelPipe sits on top of such a channel and applies its optional transform
 * to a message after the delimiter is removed on reading, and before it is added on writing.
 */
#include "ipc/channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "ipc/log.h"
#include "utils/files.h"

namespace orvxia::ipc {

StringIpc::StringIpc(int m, std::string_view spliter, size_t maxTokenSize)
    : m_(m), t_(spliter), maxTokenSize_(maxTokenSize) {}

StringIpc::Split StringIpc::tokenize(std::string_view data, bool atEOF) const {
  if (atEOF && data.empty()) return {};
  if (const size_t i = data.find(t_); i != std::string_view::npos) {
    return {i + t_.size(), data.substr(0, i)};
  }
  if (atEOF) return {data.size(), data};
  return {};
}

Result<std::optional<std::string>> StringIpc::Read() {
  while (true) {
    const std::string_view window(buf_.data() + start_, buf_.size() - start_);
    const Split split = tokenize(window, eof_);
    if (split.token) {
      std::string message(*split.token);
      start_ += split.advance;
      return std::optional<std::string>(std::move(message));
    }
    if (eof_) return std::optional<std::string>();
    // Reads never grow the window past the largest frame, so a window that
    // size without a delimiter can only be an over-long frame.
    if (window.size() >= maxTokenSize_) return Error("token too long");
    // Dropping the consumed front leaves a window shorter than maxTokenSize_, so the recv below
    // has room. A zero-length recv would return 0 and pass for the end of the stream.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (wake_ >= 0 || deadline_) {
      int waitMs = -1;
      if (deadline_) {
        // Rounding up keeps a remainder below one millisecond from becoming a zero wait that spins
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("read timeout");
        waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
      }
      pollfd fds[2] = {{m_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return utils::ErrnoError("poll", "", errno);
      }
      // The wake descriptor wins even when the socket has data too; complete messages already in
      // the buffer were handed out before this wait.
      if (wake_ >= 0 && fds[1].revents != 0) return std::optional<std::string>();
      if (ready == 0) continue;  // the deadline is checked above
    }
    const size_t have = buf_.size();
    buf_.resize(maxTokenSize_);
    const ssize_t n = ::recv(m_, buf_.data() + have, maxTokenSize_ - have, 0);
    const int err = errno;
    buf_.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (err == EINTR) continue;
      return utils::ErrnoError("read", "", err);
    }
    if (n == 0) eof_ = true;
  }
}

Error StringIpc::Write(std::string_view data) {
  std::string frame;
  frame.reserve(data.size() + t_.size());
  frame.append(data).append(t_);
  size_t done = 0;
  while (done < frame.size()) {
    // send may take only part of the frame, so the loop continues from done. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(m_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = utils::ErrnoError("write", "", errno);
      log.LogError(err);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> ChannelPipe::Read() {
  auto message = c_.Read();
  if (!message.ok() || !*message || !d_) return message;
  auto out = d_->Read(std::move(**message));
  if (!out.ok()) return out.error();
  return std::optional<std::string>(std::move(*out));
}

Error ChannelPipe::Write(std::string_view data) {
  if (!d_) return c_.Write(data);
  auto out = d_->Write(std::string(data));
  if (!out.ok()) return out.error();
  return c_.Write(*out);
}

}  // namespace orvxia::ipc
