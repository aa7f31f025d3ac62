// Opening the cloud connection: the signed TLS WebSocket handshake, the
// bounded retries and back-off of one reconnection, and the record of the
// last successful connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "websocket/message.h"

namespace orvxia::websocket {

// The handshake was answered with 403: the cloud no longer accepts this device.
extern const ErrorId ErrServerReject;  // "server rejected"

// Writes the current Unix time to last_connect_time (mode 0644).
Error SetWebSocketConnectTime();
// The text of last_connect_time. Errors: "get last connect time file path
// failed: %v", "read last connect time failed: %v".
Result<std::string> GetWebSocketConnectTime();

}  // namespace orvxia::websocket
