// The TLS WebSocket client of the cloud connection.
//
// Dial: TCP (through an HTTP CONNECT tunnel when the standard proxy
// variables ask for one), TLS verified against the system trust store
// (OpenSSL's default verify paths, so SSL_CERT_FILE works) with the host
// name or IP address checked against the certificate, then the WebSocket
// handshake with extra headers. The whole dial has one time limit.
//
// The returned connection runs its stream on one I/O thread: ReadMessage
// and WriteMessage hand their work to it, so one reader and one writer may
// call at the same time; Close may be called from any thread.
//
// A silent or stalled peer ends the connection: a ping goes out after half
// the idle limit without anything received, and the connection is closed
// once the whole idle limit has passed so (a blocked ReadMessage fails); a
// write that has not gone out within the write limit closes the connection
// and fails. TCP keep-alive runs beneath.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "websocket/message.h"

namespace orvxia::websocket {

struct DialOptions {
  std::chrono::seconds handshakeTimeout{45};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  std::map<std::string, std::string> headers;  // extra handshake request headers
};

struct DialResult {
  std::shared_ptr<ConnectionInterface> conn;  // set on success
  int httpStatus = 0;                          // status of a refused handshake, 0 if none arrived
  Error error;
};

// url: "wss://host[:port]/path".
DialResult Dial(const std::string& url, const DialOptions& options);

// The proxy for a wss/https URL from HTTPS_PROXY/https_proxy (ALL_PROXY as
// a fallback), unless NO_PROXY/no_proxy names the host. "" for none.
std::string ProxyForHost(const std::string& host);

}  // namespace orvxia::websocket
