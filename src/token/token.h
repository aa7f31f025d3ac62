// The connect key an administrator copies from the cloud console: standard
// base64 of
//   byte 0        version (read by the agent's registration, not here)
//   byte 1        L1, length of the tenant
//   L1 bytes      tenant identifier
//   1 byte        L2, length of the cloud domain
//   L2 bytes      cloud domain (host, optionally with ":port")
//   any bytes     ignored
// Shared with the cloud service, which issues the keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::token {

struct ConnectKeyFields {
  std::string tenant;
  std::string domain;
};

// Decodes the key and cuts out tenant and domain. Every failure is the
// error "invalid token format".
Result<ConnectKeyFields> Parse(std::string_view b64Token);

}  // namespace orvxia::token
