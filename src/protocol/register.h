// The body of the device registration request sent to the cloud.
#pragma once

#include <string>

#include "base/json.h"

namespace orvxia::protocol {

// {"uuid":..,"platform":..,"ws_public_key":..,"hostname":..,"basedn":..}
struct RegisterRequest {
  std::string UUID;         // the firmware UUID of the device signature
  std::string Platform;     // "Linux"
  std::string WsPublicKey;  // base64 of the ws key pair's PKCS#1 RSAPublicKey DER
  std::string HostName;     // the server display name the administrator chose
  std::string BaseDN;       // of the stored directory settings, "" when none
  Json ToJson() const;
};

}  // namespace orvxia::protocol
