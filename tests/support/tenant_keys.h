// Provisions the key files an approved agent holds: a ws key pair of ours
// and tenant keys made by the independent side, taken in as at activation.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/keys.h"
#include "unit/crypto_python.h"

namespace orvxia::testing {

inline void ProvisionTenantKeys() {
  auto ws = crypto::GenerateWSKeyPair();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  auto tenant = RunCrossCheck({"tenant", ws->publicKeyString});
  ASSERT_TRUE(tenant.ok()) << tenant.out;
  const auto keys = nlohmann::json::parse(tenant.out);
  ASSERT_FALSE(crypto::DecodeAndStoreTenantKey(std::string(keys["NTAESKey"]), std::string(keys["NTRSAPrivateKey"]),
                                               std::string(keys["NTRSAPublicKey"])));
}

}  // namespace orvxia::testing
