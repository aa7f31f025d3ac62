/*
 * Checks how the text to be signed is assembled from a request, and that an RSA signature over
 * such a text verifies outside the program. A table of header lists goes through GetSignString and
 * is compared with the expected text or error. Then a fresh key pair signs one text with its
 * private half and the openssl command line judges it with the public half, so signer and verifier
 * cannot share one mistake.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/base64.h"
#include "crypto/keys.h"
#include "signature/signature.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::signature {
namespace {

TEST(SignString, HeaderListAndDefaults) {
  struct Case {
    const char* name;
    std::string signHeaders;
    bool ok;
    // The signed text when ok is true, the error text otherwise. For "(method) (path)  X-Custom"
    // the path brings its query along and the header with two values gives its first: "POST
    // /a/b?x=1&y=2 first".
    std::string want;
  } cases[] = {
      {"no list: method path query body", "", true, "POST /a/b x=1&y=2 payload"},
      {"pseudo fields and a header", "(method) (path)  X-Custom", true, "POST /a/b?x=1&y=2 first"},
      {"separators of any kind", "(host),(body);;x-custom", true, "cloud.example payload first"},
      {"missing header gives an empty value", "(method) X-Absent", true, "POST "},
      {"unknown pseudo field", "(method) (date)", false, "Bad field (date)"},
      {"no name at all", " ,;", false, "No available field in X-Vexa-Sign-Headers:  ,;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{"POST", "cloud.example", "/a/b", "x=1&y=2", "payload", {{"X-Custom", {"first", "second"}}}};
    // Left unset for the first case, so the default list is reached through an absent header, not
    // an empty one.
    if (!c.signHeaders.empty()) req.headers["X-Vexa-Sign-Headers"] = {c.signHeaders};
    auto s = GetSignString(req);
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(s.ok() ? *s : s.error().text(), c.want);
  }
  Request handshake{"GET", "127.0.0.1:9443", "/ws/v1/websocket", "", "", {}};
  // The empty query and body still bring their separators, hence the two spaces at the end.
  EXPECT_EQ(*GetSignString(handshake), "GET /ws/v1/websocket  ");
  EXPECT_TRUE(IsValid('a') && IsValid('Z') && IsValid('7') && IsValid('-') && IsValid(U'\u00e9'));
  EXPECT_FALSE(IsValid(' ') || IsValid(',') || IsValid('(') || IsValid('_'));
}

TEST(Signature, VerifiesWithThePublicHalf) {
  orvxia::testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  auto pair = crypto::GenerateWSKeyPair();
  ASSERT_TRUE(pair.ok());
  const std::string data = "GET /ws/v1/websocket  ";
  auto sig = RsaSignWithSha256(std::string_view(pair->privateKeyString.data(), pair->privateKeyString.size()), data);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  EXPECT_EQ(sig->size(), 128u);  // 1024-bit key

  // Independent check: the openssl command line with the PKCS#1 public key.
  const std::string dir = orvxia::testing::MakeTempDir("orvxia-sig");
  orvxia::testing::WriteAll(dir + "/pub.der", *base64::Decode(pair->publicKeyString));
  orvxia::testing::WriteAll(dir + "/sig", *sig);
  orvxia::testing::WriteAll(dir + "/data", data);
  const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir +
                             "/pub.der -sigfile " + dir + "/sig -in " + dir + "/data -rawin -digest sha256 >/dev/null 2>&1";
  // PKCS#1 RSAPublicKey DER is not SubjectPublicKeyInfo: convert first.
  ASSERT_EQ(std::system(("openssl rsa -RSAPublicKey_in -inform DER -in " + dir + "/pub.der -pubout -outform DER -out " +
                         dir + "/spki.der 2>/dev/null").c_str()),
            0);
  std::string v = verify;
  v.replace(v.find("pub.der"), 7, "spki.der");
  EXPECT_EQ(std::system(v.c_str()), 0);
  // One extra byte must make the same command fail, which shows that its success above depended on
  // the data.
  orvxia::testing::WriteAll(dir + "/data", data + "x");
  EXPECT_NE(std::system(v.c_str()), 0);
  orvxia::testing::RemoveTree(dir);

  // Two stages fail apart: text that is not base64, then base64 that decodes to something other
  // than a key.
  EXPECT_EQ(RsaSignWithSha256("not base64!", data).error().text().rfind("private key decode error: ", 0), 0u);
  EXPECT_EQ(RsaSignWithSha256(base64::Encode("not a key"), data).error().text().rfind("ParsePKCS1PrivateKey err: ", 0),
            0u);
}

}  // namespace
}  // namespace orvxia::signature
