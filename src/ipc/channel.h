// Framed message channels over one accepted connection of the control
// socket. Every message is followed by the delimiter of wire.h; the reader
// cuts the byte stream at the first delimiter, so a message must not
// contain it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::ipc {

// A channel of whole messages.
class IChannel {
 public:
  virtual ~IChannel() = default;
  // The next message (possibly empty); no message and no error at a clean
  // end of the stream; an error when reading failed.
  virtual Result<std::optional<std::string>> Read() = 0;
  virtual Error Write(std::string_view data) = 0;
};

// A transform stage between the framed channel and request handling (for
// example a cipher). No connection of the agent installs one.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual Result<std::string> Read(std::string data) = 0;
  virtual Result<std::string> Write(std::string data) = 0;
};

// The framed channel over a connected stream socket. It does not own the
// socket. Not thread-safe: one reader thread per connection.
class StringIpc : public IChannel {
 public:
  StringIpc(int m, std::string_view spliter, size_t maxTokenSize);

  Result<std::optional<std::string>> Read() override;
  // Appends the delimiter and writes the whole frame. A failure is logged
  // (the error alone) and returned.
  Error Write(std::string_view data) override;

  // A descriptor that, once readable, ends a waiting Read as the end of the
  // stream (-1: none).
  void SetWakeFd(int fd) { wake_ = fd; }
  // Reads fail with "read timeout" once this moment has passed.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  // The scanner's split rule over the bytes buffered so far: a token ends at
  // the first delimiter (advance past it); at the end of the stream the
  // remaining bytes are the last token; otherwise more bytes are needed
  // (no token, advance 0).
  struct Split {
    size_t advance = 0;
    std::optional<std::string_view> token;
  };
  Split tokenize(std::string_view data, bool atEOF) const;

 private:
  int m_;                // the connection
  std::string t_;        // the delimiter
  size_t maxTokenSize_;  // a frame, delimiter included, must fit in this
  std::string buf_;      // bytes read and not yet handed out start at start_
  size_t start_ = 0;
  bool eof_ = false;
  int wake_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// What request handling reads from and writes to: a framed channel with an
// optional transform stage.
class ChannelPipe : public IChannel {
 public:
  explicit ChannelPipe(IChannel& c) : c_(c) {}
  void SetCipher(std::shared_ptr<IPipe> d) { d_ = std::move(d); }

  Result<std::optional<std::string>> Read() override;
  Error Write(std::string_view data) override;

 private:
  IChannel& c_;
  std::shared_ptr<IPipe> d_;
};

}  // namespace orvxia::ipc
