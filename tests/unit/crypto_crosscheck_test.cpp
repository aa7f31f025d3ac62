// The key files, envelopes and RSA wrapping checked against an independent
// implementation (Python `cryptography`, see crypto_python.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "crypto/keys.h"
#include "crypto_python.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::crypto {
namespace {

using orvxia::testing::ReadAll;
using orvxia::testing::RunCrossCheck;
using utils::GetDataFolder;

// SecureString has its own allocator and so is a different type from std::string; the copy makes
// the two comparable. Taking data and size keeps zero bytes.
std::string Plain(const SecureString& s) { return std::string(s.data(), s.size()); }

// Needs at least one argument, the script's subcommand, which also labels a failure. It uses
// EXPECT because gtest's ASSERT cannot be used in a function that returns a value, so after a
// failed run the caller goes on with whatever was printed.
std::string Python(const std::vector<std::string>& args) {
  const auto run = RunCrossCheck(args);
  EXPECT_TRUE(run.ok()) << args[0] << ": " << run.out;
  return run.out;
}

class CryptoCrossCheck : public ::testing::Test {
 protected:
  // Empties the data folder, so no key file of an earlier test can stand in for one this test
  // should have made.
  void SetUp() override {
    orvxia::testing::SandboxRoot();
    utils::RemoveAll(GetDataFolder()).text();
    ASSERT_FALSE(utils::Mkdir(GetDataFolder(), 0755));
  }

  // Registration and activation the way the cloud does it: a ws key pair of
  // ours, tenant keys made and wrapped by the other implementation.
  nlohmann::json Activate() {
    // Must come first: it also leaves ws.key in the data folder, and DecodeAndStoreTenantKey
    // unwraps the tenant AES key with that file.
    auto ws = GenerateWSKeyPair();
    EXPECT_TRUE(ws.ok()) << ws.error().text();
    auto tenant = nlohmann::json::parse(Python({"tenant", ws->publicKeyString}));
    Error err = DecodeAndStoreTenantKey(tenant["NTAESKey"].get<std::string>(),
                                        tenant["NTRSAPrivateKey"].get<std::string>(),
                                        tenant["NTRSAPublicKey"].get<std::string>());
    EXPECT_FALSE(err) << err.text();
    // Besides the wrapped texts the JSON carries aes_key and rsa_pkcs8 in the open, which the
    // tests compare with what was stored.
    return tenant;
  }
};

TEST_F(CryptoCrossCheck, WsKeyPairIsPkcs1Of1024Bits) {
  auto ws = GenerateWSKeyPair();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  // The private half comes from the file and the public half from the return value, so
  // pair_matches also shows that the two belong together.
  const auto info = nlohmann::json::parse(Python({"inspect-ws", ReadAll(GetDataFolder("ws.key")), ws->publicKeyString}));
  EXPECT_EQ(info["bits"], 1024);
  EXPECT_EQ(info["e"], 65537);
  EXPECT_EQ(info["private_is_pkcs1"], true);
  EXPECT_EQ(info["public_is_pkcs1"], true);
  EXPECT_EQ(info["pair_matches"], true);
}

TEST_F(CryptoCrossCheck, EnvelopesCrossBothWays) {
  for (size_t keySize : {16u, 24u, 32u}) {
    // Length 0 leaves only the tag to seal, and 1, 24, 33 and 1217 all end inside a 16-byte AES
    // block.
    for (size_t len : {0u, 1u, 24u, 33u, 1217u}) {
      SCOPED_TRACE(std::to_string(keySize) + "/" + std::to_string(len));
      std::string key(keySize, '\0');
      std::string plain(len, '\0');
      // Repeatable bytes that wrap past 255: i = 20 with a 32-byte key gives 292, kept as 36.
      for (size_t i = 0; i < keySize; ++i) key[i] = static_cast<char>(i * 13 + keySize);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 31 + 7);
      const std::string keyB64 = base64::Encode(key);

      // The plaintext travels as base64 because a command line cannot carry a zero byte.
      const std::string theirs = Python({"seal", keyB64, base64::Encode(plain)});
      auto opened = AESGCMDecrypt(theirs, key);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(Plain(*opened), plain);

      auto ours = aesEncrypt(key, plain, "gcm");
      ASSERT_TRUE(ours.ok());
      // Compared as base64 as well: RunCrossCheck strips newlines from the end of the output,
      // which would damage raw bytes ending in one.
      EXPECT_EQ(Python({"open", keyB64, *ours}), base64::Encode(plain));
    }
  }
}

TEST_F(CryptoCrossCheck, TenantKeysFromTheOtherSideAreTakenIn) {
  const auto tenant = Activate();
  // The stored files hold base64 of the opened keys, not the wrapped texts that arrived.
  EXPECT_EQ(ReadAll(GetDataFolder("aes.key")), tenant["aes_key"].get<std::string>());
  EXPECT_EQ(ReadAll(GetDataFolder("rsa.key")), tenant["rsa_pkcs8"].get<std::string>());
  EXPECT_EQ(ReadAll(GetDataFolder("rsa_pub.key")), tenant["NTRSAPublicKey"].get<std::string>());
}

TEST_F(CryptoCrossCheck, OaepCrossesBothWays) {
  const auto tenant = Activate();
  const std::string pkcs8 = tenant["rsa_pkcs8"].get<std::string>();
  const std::string userKey(32, 'U');

  // Ours -> theirs: rsaOAEP under rsa_pub.key, opened with the private key.
  auto wrapped = rsaOAEP(userKey);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().text();
  EXPECT_EQ(Python({"oaep-decrypt", pkcs8, base64::Encode(*wrapped)}), base64::Encode(userKey));

  // Theirs -> ours: RSADecrypt with the parsed tenant private key.
  const std::string theirs = Python({"oaep-encrypt", tenant["NTRSAPublicKey"].get<std::string>(),
                                     base64::Encode(userKey)});
  // rsa_pkcs8 is base64 text while the parser takes DER, hence the decoding first.
  auto key = ParsePKCS8PrivateKey(base64::Decode(pkcs8).value());
  ASSERT_TRUE(key.ok()) << key.error().text();
  auto opened = RSADecrypt(base64::Decode(theirs).value(), key->get());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(Plain(*opened), userKey);
}

TEST_F(CryptoCrossCheck, NTPasswordOpensOnTheOtherSide) {
  const auto tenant = Activate();
  const std::string userKey = Plain(MakeAESKey().value());
  // Given in lower case, yet the other side reads it back in upper case below: the text is
  // upper-cased before its 32 characters are read as base64, giving 32 / 4 * 3 = 24 bytes.
  auto made = MakeNTPassword("88323d4fbf6258dd0f1e22eb939a2da0", userKey);
  ASSERT_TRUE(made.ok()) << made.error().text();
  const std::string unwrapped =
      Python({"oaep-decrypt", tenant["rsa_pkcs8"].get<std::string>(), made->encryptedUserAESKey});
  EXPECT_EQ(unwrapped, base64::Encode(userKey));
  // The sealed bytes are the 24 bytes of the hash text read as base64.
  EXPECT_EQ(Python({"open", unwrapped, made->encryptedNTPassword}), "88710D362516B0F75D6E48043025A8D9");
}

TEST_F(CryptoCrossCheck, UserPasswordFromTheOtherSideDecodes) {
  const auto tenant = Activate();
  const std::string userKey(32, 'V');
  const std::string wrappedKey =
      Python({"oaep-encrypt", tenant["NTRSAPublicKey"].get<std::string>(), base64::Encode(userKey)});
  const std::string hashText = "{SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=";
  const std::string envelope = Python({"seal", base64::Encode(userKey), base64::Encode(hashText)});
  // With false the secret is a password hash rather than an NT hash. It must come back as the
  // exact text, scheme prefix included.
  auto decoded = DecodeUserPassword(envelope, wrappedKey, false);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(Plain(decoded->userPassword), hashText);
  EXPECT_EQ(Plain(decoded->userAESKey), userKey);
}

}  // namespace
}  // namespace orvxia::crypto
