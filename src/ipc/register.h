// Device registration: the connect key's tenant and cloud domain become
// settings, the device signature and a fresh ws key pair are made, and one
// HTTPS request tells the cloud about this device. The cloud's 204 moves
// the device status to "staged".
//
// The connect key is the bearer credential of that request; it is never
// logged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvxia::ipc {

struct ConnectKeyInfo {
  std::string tenant;
  std::string domain;
};

// Checks the connect key (standard base64, version byte 1, tenant and
// domain inside the bytes) and stores the settings "tenant" and "domain".
// Errors: "invalid connect key: %v" (not base64, or not a well-formed
// key), "invalid connect key" (too short or wrong version), or the
// settings write error.
Result<ConnectKeyInfo> ParseConnectKey(const std::string& connectKey);

// The registration request before it is sent.
struct HttpRequest {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The path of the registration endpoint on the cloud domain.
inline constexpr char kRegisterPath[] = "/ws/v1/ldapsync/register";

// How long a registration exchange may take in all.
inline constexpr long kRegisterTimeoutSeconds = 60;

// One registration attempt.
class DeviceRegister {
 public:
  std::string ConnectKey;
  std::string Platform;
  std::string Tenant;
  std::string Domain;
  std::string UUID;       // the device's firmware UUID
  std::string PublicKey;  // the ws public key sent to the cloud

  // Collects and stores the device signature (version 2) and makes the ws
  // key pair (replacing ws.key).
  Error PrepareReg(const std::string& connectKey);
  // The POST to https://<Domain>/ws/v1/ldapsync/register with the bearer
  // header and the registration body.
  Result<HttpRequest> createRequest(const std::string& serverName);
  // Empties the store, then PrepareReg, createRequest, send: direct (no proxy), TLS verified
  // against the system trust store. Status 204 sets the device status to
  // "staged"; any other status fails.
  Error Register(const std::string& connectKey, const std::string& serverDisplayName);
};

// Sends the request and returns the response status. The response body is
// discarded unread.
Result<long> SendRegisterRequest(const HttpRequest& request);

}  // namespace orvxia::ipc
