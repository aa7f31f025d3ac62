// Opening the cloud connection: the signed TLS WebSocket handshake, the
// bounded retries and back-off of one reconnection, and the record of the
// last successful connection.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/abort_signal.h"
#include "base/error.h"
#include "base/json.h"
#include "websocket/message.h"

namespace orvxia::websocket {

// The handshake was answered with 403: the cloud no longer accepts this device.
extern const ErrorId ErrServerReject;  // "server rejected"

// Writes the current Unix time to last_connect_time (mode 0644).
Error SetWebSocketConnectTime();
// The text of last_connect_time. Error: "read last connect time failed: %v".
Result<std::string> GetWebSocketConnectTime();

// {"tenant":..,"role":"ldap_sync","uuid":..}
struct WebsocketClientInfo {
  std::string Company;
  std::string Role = "ldap_sync";
  std::string ID;
  Json ToJson() const;
};

// Durations of the connection rules; tests shorten them.
struct ConnectionTiming {
  std::chrono::milliseconds backoffUnit{1000};  // back-off: min(2^failCount - 1, cap) units
  int backoffCapUnits = 10;
  std::chrono::milliseconds attemptPause{2000};
  int maxAttempts = 11;
  std::chrono::seconds handshakeTimeout{45};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};  // nothing received: ping at half, close at whole
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};  // one message must go out within this
};
void SetConnectionTimingForTest(const ConnectionTiming& timing);
// The back-off before a reconnection: min(2^failCount - 1, cap) units.
std::chrono::milliseconds BackoffDelay(int failCount, const ConnectionTiming& timing);

// One handshake attempt. ErrServerReject for a 403.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(const std::string& deviceId, const std::string& tenant,
                                                            const std::string& domain, std::string_view privateKey);

// "X-Vexa-User-Info": base64 of the client-information record.
Result<std::string> getClientInfoHeader(const std::string& deviceId, const std::string& tenant);
// "X-Vexa-Signature" of a handshake to `url`.
Result<std::string> getSignData(std::string_view privateKey, const std::string& url);

// The owner of the connection attempts of one run of the connection loop.
class ConversationHelper {
 public:
  // One reconnection: back-off, settings, up to 11 handshakes, then the
  // connection goes into the conversation. Success also when the service
  // is stopping (no connection then).
  Error ResetConnectionWithBackoff(const std::shared_ptr<AbortSignal>& abort);
  void IncreaseBackoff();
  void ResetBackoff();
  int failCount() const;
  // Closes the network connection of the last attempt, if any.
  void Close();

 private:
  std::mutex lock_;  // held for a whole reconnection and by Close
  std::shared_ptr<ConnectionInterface> conn_;  // guarded by lock_
  std::atomic<int> failCount_{0};
};

}  // namespace orvxia::websocket
