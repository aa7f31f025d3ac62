/*
 * Listens on a loopback port and serves it from one thread, which starts only once the port is
 * known. The first connection gets plain text where TLS is expected, after a StartTLS grant if
 * that mode is set; later ones get no bytes at all. Accepted sockets stay open until the
 * destructor, which joins the thread before it closes them, so the list of them needs no lock.
 */
#include "support/broken_tls.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace orvxia::testing {
namespace {

// Waits (at most 5 s) for bytes and reads what came.
std::string ReadSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return {};
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The success reply to a StartTLS request, with the request's message ID.
std::string StartTlsGranted(const std::string& request) {
  // SEQUENCE, its length (short or long form), then the INTEGER message ID.
  size_t at = 1;
  if (request.size() < 2) return {};
  const auto len = static_cast<unsigned char>(request[at]);
  // A long-form length has its top bit set and counts the length bytes that follow: 0x1d gives at
  // = 2, 0x84 gives at = 6.
  at += 1 + ((len & 0x80) ? (len & 0x7f) : 0);
  if (request.size() < at + 2 || request[at] != 0x02) return {};
  // Copies the whole element, tag and length included, so the reply echoes the ID byte for byte,
  // for example 02 01 01.
  const std::string id = request.substr(at, 2 + static_cast<unsigned char>(request[at + 1]));
  const std::string oid = "1.3.6.1.4.1.1466.20037";
  // extendedResp: resultCode success, empty matchedDN and diagnostic, responseName.
  const std::string body = std::string("\x0a\x01\x00\x04\x00\x04\x00", 7) + "\x8a" + char(oid.size()) + oid;
  // One length byte is enough while sizes stay below 128: the OID has 22 characters, body 31
  // bytes, op 33, and with a 3-byte ID the sequence holds 36.
  const std::string op = "\x78" + std::string(1, char(body.size())) + body;
  return "\x30" + std::string(1, char(id.size() + op.size())) + id + op;
}

}  // namespace

BrokenTlsDirectory::BrokenTlsDirectory(bool startTls) : startTls_(startTls) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

BrokenTlsDirectory::~BrokenTlsDirectory() {
  // Serve sees the flag within one 100 ms poll, unless it is still in BreakHandshake, whose reads
  // wait up to 5 s each.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : stalled_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void BrokenTlsDirectory::BreakHandshake(int fd) const {
  if (startTls_) {
    const std::string reply = StartTlsGranted(ReadSome(fd));
    if (reply.empty() || ::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
  }
  ReadSome(fd);  // the ClientHello
  const char garbage[] = "this is not TLS\r\n";
  (void)!::write(fd, garbage, sizeof garbage - 1);
}

void BrokenTlsDirectory::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add returns the count before the addition, so only the first connection sees 0.
    if (accepted_.fetch_add(1) == 0) BreakHandshake(fd);
    stalled_.push_back(fd);  // never answered (again)
  }
}

}  // namespace orvxia::testing
