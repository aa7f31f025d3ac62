// A directory on 127.0.0.1 that breaks the TLS handshake of its first
// connection and then takes every later connection without ever answering:
// the refused link is fast, the second connection that would explain it
// stalls.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvxia::testing {

class BrokenTlsDirectory {
 public:
  // `startTls`: the first connection's StartTLS request is granted before
  // the bytes that are not TLS; otherwise they answer the ClientHello
  // (LDAPS).
  explicit BrokenTlsDirectory(bool startTls);
  ~BrokenTlsDirectory();
  BrokenTlsDirectory(const BrokenTlsDirectory&) = delete;
  BrokenTlsDirectory& operator=(const BrokenTlsDirectory&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::string port() const { return std::to_string(port_); }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  void Serve();
  void BreakHandshake(int fd) const;

  const bool startTls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<int> stalled_;  // the serving thread's own
  std::thread thread_;
};

}  // namespace orvxia::testing
