// The control socket's frame splitter, over a real socket: the first input
// byte picks the frame limit (0: the agent's own, 64 KiB; n: n bytes past
// the delimiter, so that inputs of fuzzing size reach the limit), the rest
// is the byte stream a client sends before it hangs up. The messages read
// must be exactly those of a plain model of the framing.
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "ipc/channel.h"
#include "ipc/wire.h"

using namespace orvxia;

namespace {

struct Outcome {
  std::vector<std::string> messages;
  bool tooLong = false;
};

// Messages end at the first delimiter within the limit; a stretch of
// `limit` bytes without one is an over-long frame; what is left at the
// end of the stream is the last message.
Outcome Model(std::string_view in, size_t limit) {
  const std::string_view delim = ipc::kDelimiter;
  Outcome out;
  while (!in.empty()) {
    const size_t at = in.substr(0, limit).find(delim);
    if (at != std::string_view::npos) {
      out.messages.emplace_back(in.substr(0, at));
      in.remove_prefix(at + delim.size());
    } else if (in.size() >= limit) {
      out.tooLong = true;
      break;
    } else {
      out.messages.emplace_back(in);
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0] == 0 ? ipc::kMaxTokenSize : ipc::kDelimiter.size() + data[0];
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // The client writes in pieces of odd sizes, so that frames and the
  // delimiter arrive cut at any place.
  std::thread client([&] {
    size_t done = 0, piece = 1;
    while (done < stream.size()) {
      const size_t n = std::min(piece, stream.size() - done);
      const ssize_t sent = ::send(fds[1], stream.data() + done, n, MSG_NOSIGNAL);
      if (sent <= 0) break;  // the reader gave up
      done += static_cast<size_t>(sent);
      piece = piece * 3 % 97 + 1;
    }
    ::shutdown(fds[1], SHUT_WR);
  });

  Outcome got;
  {
    ipc::StringIpc framed(fds[0], ipc::kDelimiter, limit);
    while (true) {
      auto message = framed.Read();
      if (!message.ok()) {
        FUZZ_CHECK(message.error().text() == "token too long");
        got.tooLong = true;
        break;
      }
      if (!*message) break;
      FUZZ_CHECK((*message)->find(ipc::kDelimiter) == std::string::npos);
      got.messages.push_back(std::move(**message));
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);

  const Outcome want = Model(stream, limit);
  FUZZ_CHECK(got.tooLong == want.tooLong);
  FUZZ_CHECK(got.messages == want.messages);
  return 0;
}
