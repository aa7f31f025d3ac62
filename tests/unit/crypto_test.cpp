/*
 * Tests the key files, the AES-GCM envelopes, the RSA wrapping and the password functions built on
 * them, using real keys and a sandboxed data folder. The functions under test find their keys as
 * files in that folder, so each test first puts the files in place, then calls, then looks at the
 * result, the exact error text or the files left behind. Tables of failing cases fix the order in
 * which the steps are checked. Two long-lived key pairs, one RSA and one EC, are shared by the
 * tests because they are only read.
 */
#include <gtest/gtest.h>

#include <openssl/asn1err.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "crypto/keys.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::crypto {
namespace {

using orvxia::testing::FileMode;
using orvxia::testing::ReadAll;
using orvxia::testing::WriteAll;
using utils::GetDataFolder;

// With data null and len 0 the encoder allocates the buffer itself. The bytes are copied out
// before OPENSSL_free releases it.
std::string Der(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

struct KeyPair {
  PKey key;
  std::string pkcs8;  // private, PrivateKeyInfo DER
  std::string pkcs1;  // private, RSAPrivateKey DER (RSA only)
  std::string pkix;   // public, SubjectPublicKeyInfo DER
};

// Takes ownership of raw: kp.key holds it from the first step on, and the later uses of raw only
// borrow it.
KeyPair MakeKeyPair(EVP_PKEY* raw) {
  KeyPair kp;
  kp.key.reset(raw);
  kp.pkcs8 = Der(raw, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  // For RSA the type-specific form is the PKCS#1 RSAPrivateKey. Other kinds of key leave pkcs1
  // empty.
  if (EVP_PKEY_is_a(raw, "RSA")) kp.pkcs1 = Der(raw, EVP_PKEY_KEYPAIR, "type-specific");
  kp.pkix = Der(raw, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  return kp;
}

// The tenant RSA pair, made once per test run.
const KeyPair& Tenant() {
  // The bit count is a variadic argument that OpenSSL reads as a size_t, so a plain int literal
  // would not do.
  static const KeyPair kp = MakeKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return kp;
}

// A well-formed key of the wrong kind: it parses, so it reaches the checks that demand RSA.
const KeyPair& EcKey() {
  static const KeyPair kp = MakeKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return kp;
}

std::string B64(std::string_view s) { return base64::Encode(s); }

// Turns a SecureString into the std::string the tests compare with, zero bytes included.
std::string Plain(const SecureString& s) { return std::string(s.data(), s.size()); }

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

class CryptoTest : public ::testing::Test {
 protected:
  // Also called by hand at the top of the case loops, so that each case starts from an empty data
  // folder.
  void SetUp() override {
    orvxia::testing::SandboxRoot();
    utils::RemoveAll(GetDataFolder()).text();
    ASSERT_FALSE(utils::Mkdir(GetDataFolder(), 0755));
  }

  static std::string Path(std::string_view name) { return GetDataFolder(name); }
  static bool Exists(std::string_view name) { return std::filesystem::exists(Path(name)); }

  // Writes the two files directly in the form activation leaves them, base64 of the DER, for tests
  // that need the keys but not the activation.
  static void InstallTenantKeys() {
    WriteAll(Path("rsa.key"), B64(Tenant().pkcs8));
    WriteAll(Path("rsa_pub.key"), B64(Tenant().pkix));
  }

  // A ws key pair and the three activation texts made for it.
  struct Activation {
    // The three texts as they are passed to DecodeAndStoreTenantKey; tenantAESKey is the open key
    // to compare with.
    std::string aesKey, rsaKey, rsaPubKey;
    std::string tenantAESKey;
  };
  // Generating the pair replaces ws.key, so the result can be unwrapped only while that ws.key is
  // in place. A test that makes several must save the file after each one.
  static Activation MakeActivation(size_t aesKeySize = 32) {
    auto pair = GenerateWSKeyPair();
    EXPECT_TRUE(pair.ok()) << pair.error().text();
    auto wsPublic = ParsePKCS1PublicKeyForTest(base64::Decode(pair->publicKeyString).value());
    Activation a;
    a.tenantAESKey = std::string(aesKeySize, '\0');
    // A fixed pattern of differing bytes: 1, 8, 15 and so on.
    for (size_t i = 0; i < aesKeySize; ++i) a.tenantAESKey[i] = static_cast<char>(i * 7 + 1);
    a.aesKey = B64(RSAEncrypt(a.tenantAESKey, wsPublic.get()).value());
    // Left empty for other sizes: aesEncrypt refuses a 20-byte key, and value() would then have no
    // envelope to give.
    if (aesKeySize == 32) a.rsaKey = aesEncrypt(a.tenantAESKey, Tenant().pkcs8, "gcm").value();
    a.rsaPubKey = B64(Tenant().pkix);
    return a;
  }

  // PKCS#1 RSAPublicKey DER, read with OpenSSL's decoder.
  static PKey ParsePKCS1PublicKeyForTest(const std::string& der) {
    EVP_PKEY* key = nullptr;
    // d2i_PublicKey moves the pointer it is given past the bytes it read, so it gets a separate
    // one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(key, nullptr);
    // The returned PKey owns the key. Callers that pass .get() straight on rely on the temporary
    // living to the end of the full expression.
    return PKey(key);
  }
};

// --- key files ---------------------------------------------------------

TEST_F(CryptoTest, GenerateWSKeyPairWritesAFreshPairEachTime) {
  auto first = GenerateWSKeyPair();
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = GenerateWSKeyPair();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_NE(first->privateKeyString, second->privateKeyString);
  EXPECT_NE(first->publicKeyString, second->publicKeyString);
  // The second call has overwritten the first pair's file; the first private key now exists only
  // in the returned string.
  EXPECT_EQ(ReadAll(Path("ws.key")), std::string_view(second->privateKeyString));
  EXPECT_EQ(FileMode(Path("ws.key")), 0600u);

  for (const WSKeyPair* pair : {&*first, &*second}) {
    auto priv = ParsePKCS1PrivateKey(base64::Decode(pair->privateKeyString).value());
    ASSERT_TRUE(priv.ok()) << priv.error().text();
    EXPECT_EQ(EVP_PKEY_get_bits(priv->get()), 1024);
    EXPECT_TRUE(IsRSAKey(priv->get()));
    // Starting from null makes OpenSSL allocate the number, which the test must then free.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(priv->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    PKey pub = ParsePKCS1PublicKeyForTest(base64::Decode(pair->publicKeyString).value());
    // The result must be exactly 1; this function also has other non-zero results, which are not a
    // match.
    EXPECT_EQ(EVP_PKEY_eq(priv->get(), pub.get()), 1);
  }
}

TEST_F(CryptoTest, GenerateWSKeyPairReportsAFailedStore) {
  // Makes ws.key a folder with something in it, which a file cannot replace, so the store step
  // must fail.
  ASSERT_FALSE(utils::Mkdir(Path("ws.key/occupied"), 0755));
  auto pair = GenerateWSKeyPair();
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().text(), "Failed to store ws private key");
}

TEST_F(CryptoTest, LoadersReturnTheFileBytesOrAFixedText) {
  struct Case {
    const char* file;
    std::function<Result<std::string>()> load;
    const char* missing;
  };
  // The lambdas turn the two SecureString results into std::string, so that one table can hold all
  // three loaders.
  const Case cases[] = {
      {"ws.key", [] { auto r = LoadWSKey(); return r.ok() ? Result<std::string>(Plain(*r)) : r.error(); },
       "failed to read private ws key from file"},
      {"rsa.key", [] { auto r = LoadRSAKey(); return r.ok() ? Result<std::string>(Plain(*r)) : r.error(); },
       "failed to read private rsa key from file"},
      {"rsa_pub.key", [] { return LoadRSAPubKey(); }, "failed to read public rsa key from file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto missing = c.load();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), c.missing);
    // The length 22 covers the 15 characters, the newline, the NUL inside, "tail" and the
    // literal's closing NUL: 15 + 1 + 1 + 4 + 1. The loaders must neither stop at a NUL nor check
    // that the content is base64.
    const std::string content = std::string("not even base64\n\0tail", 22);
    WriteAll(Path(c.file), content);
    auto loaded = c.load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, content);
  }
}

TEST_F(CryptoTest, DecodeAndStoreTenantKeyStoresAllThree) {
  const Activation a = MakeActivation();
  // An Error is true when something failed, so ASSERT_FALSE is the check for success.
  ASSERT_FALSE(DecodeAndStoreTenantKey(a.aesKey, a.rsaKey, a.rsaPubKey));
  // The AES key arrives wrapped and is stored as base64 of the opened bytes; rsa.key likewise
  // holds the opened DER. The public key is stored just as it came.
  EXPECT_EQ(ReadAll(Path("aes.key")), B64(a.tenantAESKey));
  EXPECT_EQ(ReadAll(Path("rsa.key")), B64(Tenant().pkcs8));
  EXPECT_EQ(ReadAll(Path("rsa_pub.key")), a.rsaPubKey);
  for (const char* f : {"aes.key", "rsa.key", "rsa_pub.key"}) EXPECT_EQ(FileMode(Path(f)), 0600u) << f;
}

// The steps run in a fixed order: read and parse ws.key, unwrap and store the AES key, open and
// store the RSA key, store the public key. Files written before the failing step stay, and nothing
// after it is written.
TEST_F(CryptoTest, DecodeAndStoreTenantKeyStopsAtTheFirstFailure) {
  const Activation good = MakeActivation();
  // Saved at once, because the next MakeActivation replaces ws.key.
  const std::string wsKey = ReadAll(Path("ws.key"));
  const Activation shortKey = MakeActivation(20);  // replaces ws.key
  const std::string shortWsKey = ReadAll(Path("ws.key"));
  auto otherPair = GenerateWSKeyPair();  // wrapping for a key the agent does not hold
  ASSERT_TRUE(otherPair.ok());
  const std::string wrongWrap =
      B64(RSAEncrypt(good.tenantAESKey,
                     ParsePKCS1PublicKeyForTest(base64::Decode(otherPair->publicKeyString).value()).get())
              .value());

  struct Case {
    const char* name;
    std::string wsKey;  // "" = no ws.key
    std::string aesKey, rsaKey, rsaPubKey;
    std::string occupied;  // a key file name made a non-empty folder
    // Each case fills one of the two. The prefix is for errors that end in a reason given by
    // OpenSSL.
    std::string wantExact, wantPrefix;
    // The key files that must exist after the failure; the others must be absent, apart from the
    // one named in occupied.
    std::vector<std::string> written;
  };
  const std::string pkcs8Ws = B64(Tenant().pkcs8);
  // The 20-byte key shows where sizes are checked: RSA unwraps any short text, so the key is
  // stored in aes.key, and only its use on the RSA key envelope reports the size.
  const Case cases[] = {
      {"no ws.key", "", good.aesKey, good.rsaKey, good.rsaPubKey, "", "failed to read private ws key from file", "",
       {}},
      {"ws.key not base64", "@@@@", good.aesKey, good.rsaKey, good.rsaPubKey, "",
       "illegal base64 data at input byte 0", "", {}},
      {"ws.key not a key", B64("garbage"), good.aesKey, good.rsaKey, good.rsaPubKey, "", "",
       "websocket private key parse pkcs1 failed: ", {}},
      {"ws.key in PKCS#8 form", pkcs8Ws, good.aesKey, good.rsaKey, good.rsaPubKey, "", "",
       "websocket private key parse pkcs1 failed: ", {}},
      {"aes key not base64", wsKey, "not*base64", good.rsaKey, good.rsaPubKey, "",
       "tenant aes key base64 decrypt failed: illegal base64 data at input byte 3", "", {}},
      {"aes key wrapped for another key", wsKey, wrongWrap, good.rsaKey, good.rsaPubKey, "", "",
       "tenant AES Key RSA decrpyt failed: RSA decryption: ", {}},
      {"aes key store fails", wsKey, good.aesKey, good.rsaKey, good.rsaPubKey, "aes.key",
       "failed to store tenant aes key", "", {}},
      {"rsa key without @", wsKey, good.aesKey, "bm54YRNkEAIateIzd5Nj", good.rsaPubKey, "",
       "tenant RSA Key AES decrypt failed: envelope has no \"@\"", "", {"aes.key"}},
      {"rsa key sealed with another key", wsKey, good.aesKey, aesEncrypt(std::string(32, 'k'), "x", "gcm").value(),
       good.rsaPubKey, "", "tenant RSA Key AES decrypt failed: aes gcm decrypt failed:message authentication failed",
       "", {"aes.key"}},
      {"tenant aes key of 20 bytes", shortWsKey, shortKey.aesKey, good.rsaKey, good.rsaPubKey, "",
       "tenant RSA Key AES decrypt failed: invalid aes key size 20", "", {"aes.key"}},
      {"rsa key store fails", wsKey, good.aesKey, good.rsaKey, good.rsaPubKey, "rsa.key",
       "failed to store tenant rsa private key", "", {"aes.key"}},
      {"rsa public key store fails", wsKey, good.aesKey, good.rsaKey, good.rsaPubKey, "rsa_pub.key",
       "failed to store tenant rsa public key", "", {"aes.key", "rsa.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.wsKey.empty()) WriteAll(Path("ws.key"), c.wsKey);
    if (!c.occupied.empty()) {
      // The folder named like the key file gets a subfolder x, so that storing the file fails.
      ASSERT_FALSE(utils::Mkdir(Path(c.occupied + "/x"), 0755));
    }
    Error err = DecodeAndStoreTenantKey(c.aesKey, c.rsaKey, c.rsaPubKey);
    ASSERT_TRUE(err);
    if (!c.wantExact.empty()) {
      EXPECT_EQ(err.text(), c.wantExact);
    }
    if (!c.wantPrefix.empty()) {
      EXPECT_TRUE(StartsWith(err.text(), c.wantPrefix)) << err.text();
    }
    for (const char* f : {"aes.key", "rsa.key", "rsa_pub.key"}) {
      // Compares contents, as one side is a std::string. The occupied name is skipped because the
      // folder itself would count as existing.
      if (f == c.occupied) continue;
      const bool want = std::find(c.written.begin(), c.written.end(), f) != c.written.end();
      EXPECT_EQ(Exists(f), want) << f;
    }
  }
}

// Storing does not look at the public key, so a bad one shows up only when rsaOAEP first needs it.
// The reported byte 3 is the blank after "not".
TEST_F(CryptoTest, TenantPublicKeyIsStoredUnchecked) {
  const Activation a = MakeActivation();
  ASSERT_FALSE(DecodeAndStoreTenantKey(a.aesKey, a.rsaKey, "not base64 at all!"));
  EXPECT_EQ(ReadAll(Path("rsa_pub.key")), "not base64 at all!");
  auto wrapped = rsaOAEP("k");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().text(), "base64 decode failed: illegal base64 data at input byte 3");
}

TEST_F(CryptoTest, RSADecryptOpensOAEPAndRejectsTheWrongKey) {
  const std::string plain = "a user key of 32 bytes.........!";
  const std::string cipher = RSAEncrypt(plain, Tenant().key.get()).value();
  // An RSA ciphertext is as long as the modulus: 2048 bits make 256 bytes whatever the plaintext.
  EXPECT_EQ(cipher.size(), 256u);
  auto opened = RSADecrypt(cipher, Tenant().key.get());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(Plain(*opened), plain);

  // The ws key has 1024 bits and works on 128-byte blocks, so the 256-byte ciphertext cannot be
  // opened with it.
  auto ws = GenerateWSKeyPair();
  ASSERT_TRUE(ws.ok());
  auto wsKey = ParsePKCS1PrivateKey(base64::Decode(ws->privateKeyString).value());
  ASSERT_TRUE(wsKey.ok());
  auto wrong = RSADecrypt(cipher, wsKey->get());
  ASSERT_FALSE(wrong.ok());
  // OpenSSL's reason, readable, and nothing left in the error queue.
  EXPECT_TRUE(StartsWith(wrong.error().text(), "RSA decryption: rsa routines: ")) << wrong.error().text();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// PKCS#1 holds the bare RSA numbers, while PKCS#8 and PKIX name the algorithm first. That is why
// the EC keys pass the last two parsers, and why callers that need RSA must ask IsRSAKey as well.
TEST_F(CryptoTest, ParsersAcceptOnlyTheirOwnForm) {
  struct Case {
    const char* name;
    std::function<Result<PKey>(std::string_view)> parse;
    std::string der;
    bool ok;
  };
  const Case cases[] = {
      {"PKCS#1 of PKCS#1", ParsePKCS1PrivateKey, Tenant().pkcs1, true},
      {"PKCS#1 of PKCS#8", ParsePKCS1PrivateKey, Tenant().pkcs8, false},
      {"PKCS#1 with trailing byte", ParsePKCS1PrivateKey, Tenant().pkcs1 + "x", false},
      {"PKCS#8 of PKCS#8", ParsePKCS8PrivateKey, Tenant().pkcs8, true},
      {"PKCS#8 of an EC key", ParsePKCS8PrivateKey, EcKey().pkcs8, true},
      {"PKCS#8 of PKCS#1", ParsePKCS8PrivateKey, Tenant().pkcs1, false},
      {"PKCS#8 truncated", ParsePKCS8PrivateKey, Tenant().pkcs8.substr(0, 100), false},
      {"PKIX of PKIX", ParsePKIXPublicKey, Tenant().pkix, true},
      {"PKIX of an EC key", ParsePKIXPublicKey, EcKey().pkix, true},
      {"PKIX of a private key", ParsePKIXPublicKey, Tenant().pkcs8, false},
      {"PKIX empty", ParsePKIXPublicKey, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.parse(c.der);
    EXPECT_EQ(key.ok(), c.ok) << (key.ok() ? "" : key.error().text());
    // Holds for rejected input too. A reason left in the queue would turn up in the text of a
    // later, unrelated error.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  EXPECT_TRUE(IsRSAKey(Tenant().key.get()));
  EXPECT_FALSE(IsRSAKey(EcKey().key.get()));
}

TEST_F(CryptoTest, DeleteKeyFileRemovesEveryKeyFile) {
  EXPECT_FALSE(DeleteKeyFile());  // nothing to remove
  // The temporary file of an interrupted write of ws.key holds a key too.
  for (const char* f : {"ws.key", "old.key", ".hidden.key", "aes.key", "keep.txt", "key", "ws.key.bak",
                        "ws.key.tmp-a1B2c3", "tenant.tmp-a1B2c3"}) {
    WriteAll(Path(f), "x");
  }
  ASSERT_FALSE(utils::Mkdir(Path("sub"), 0755));
  // Matches by name but lies one level down: the removal does not go into subfolders.
  WriteAll(Path("sub/nested.key"), "x");
  ASSERT_FALSE(DeleteKeyFile());
  for (const char* f : {"ws.key", "old.key", ".hidden.key", "aes.key", "ws.key.tmp-a1B2c3"}) {
    EXPECT_FALSE(Exists(f)) << f;
  }
  for (const char* f : {"keep.txt", "key", "ws.key.bak", "sub/nested.key", "tenant.tmp-a1B2c3"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
}

// The files are taken in name order: a.key is gone, b.key fails, and c.key is not reached.
TEST_F(CryptoTest, DeleteKeyFileStopsAtTheFirstFailedRemoval) {
  WriteAll(Path("a.key"), "x");
  ASSERT_FALSE(utils::Mkdir(Path("b.key"), 0755));
  WriteAll(Path("b.key/inside"), "x");  // a folder that is not empty cannot be removed
  WriteAll(Path("c.key"), "x");
  Error err = DeleteKeyFile();
  ASSERT_TRUE(err);
  const std::string b = Path("b.key");
  // The path appears twice, once from DeleteKeyFile and once from the remove call whose error it
  // passes on.
  EXPECT_EQ(err.text(), "remove key(" + b + ") failed: remove " + b + ": Directory not empty");
  EXPECT_FALSE(Exists("a.key"));
  EXPECT_TRUE(Exists("c.key"));
}

// --- envelopes ---------------------------------------------------------

TEST_F(CryptoTest, EnvelopeRoundTripsForEveryKeySize) {
  for (size_t keySize : {16u, 24u, 32u}) {
    // The lengths sit around the 16-byte AES block, plus the empty text.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
      SCOPED_TRACE(std::to_string(keySize) + "/" + std::to_string(len));
      const std::string key(keySize, 'K');
      const std::string plain(len, 'p');
      auto one = aesEncrypt(key, plain, "gcm");
      auto two = aesEncrypt(key, plain, "gcm");
      ASSERT_TRUE(one.ok() && two.ok());
      // Same key and same text, yet the envelopes differ, because each call draws a new nonce. GCM
      // must not use a nonce twice under one key.
      EXPECT_NE(*one, *two);
      const size_t at = one->find('@');
      // The 12-byte nonce encodes to 16 characters without padding, which puts the separator at
      // index 16.
      ASSERT_EQ(at, 16u);
      // The sealed part is the text plus a 16-byte tag: 1000 bytes become 1016, and 1356
      // characters of base64.
      EXPECT_EQ(one->size() - at - 1, base64::EncodedLen(len + 16));
      // The separator is not in the base64 alphabet, so one is enough to split the envelope.
      EXPECT_EQ(one->find('@', at + 1), std::string::npos);
      auto opened = AESGCMDecrypt(*one, key);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(Plain(*opened), plain);
    }
  }
}

TEST_F(CryptoTest, AesEncryptErrors) {
  struct Case {
    const char* name;
    size_t keySize;
    const char* mode;
    const char* want;
  };
  // The mode is compared exactly, so "GCM" is unknown. The key size must be 16, 24 or 32, and the
  // message gives the size received.
  const Case cases[] = {
      {"upper-case mode", 32, "GCM", "Unknown aes encrypt mode: GCM"},
      {"other mode", 32, "cbc", "Unknown aes encrypt mode: cbc"},
      {"empty mode", 32, "", "Unknown aes encrypt mode: "},
      {"empty key", 0, "gcm", "aes.NewCipher failed: invalid aes key size 0"},
      {"15-byte key", 15, "gcm", "aes.NewCipher failed: invalid aes key size 15"},
      {"33-byte key", 33, "gcm", "aes.NewCipher failed: invalid aes key size 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = aesEncrypt(std::string(c.keySize, 'k'), "plain", c.mode);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().text(), c.want);
  }
}

TEST_F(CryptoTest, AESGCMDecryptRejectsBadEnvelopes) {
  const std::string key(32, 'K');
  const std::string good = aesEncrypt(key, "secret text", "gcm").value();
  const std::string nonceText = good.substr(0, good.find('@'));
  const std::string sealedText = good.substr(good.find('@') + 1);
  std::string sealed = base64::Decode(sealedText).value();
  std::string flipped = sealed;
  // One changed bit in the first byte falls in the ciphertext; the last byte, changed below,
  // belongs to the tag.
  flipped[0] ^= 1;
  std::string flippedTag = sealed;
  flippedTag.back() ^= 1;

  struct Case {
    const char* name;
    std::string text;
    std::string key;
    const char* want;
  };
  // One text for every failed authentication: a short, altered or wrongly keyed envelope cannot be
  // told apart by its error.
  const char* kAuth = "aes gcm decrypt failed:message authentication failed";
  // The key size is checked first, then the separator, the two base64 parts and the nonce size.
  // "secret text" seals to 11 + 16 = 27 bytes, or 36 characters: one character less breaks the
  // base64, while cutting 3 bytes leaves 24, which decode but fail authentication.
  const Case cases[] = {
      {"key of 7 bytes, before the text is read", "garbage", std::string(7, 'k'), "invalid aes key size 7"},
      {"empty text", "", key, "envelope has no \"@\""},
      {"no separator", nonceText + sealedText, key, "envelope has no \"@\""},
      {"nonce not base64", "!!!!" + good.substr(4), key, "iv base64 decode failed"},
      {"sealed not base64", nonceText + "@" + sealedText + "*", key, "cipher text base64 decode failed"},
      {"sealed truncated by one character", good.substr(0, good.size() - 1), key, "cipher text base64 decode failed"},
      {"nonce of 9 bytes", B64(std::string(9, 'n')) + "@" + sealedText, key, "invalid iv size 9, want 12"},
      {"nonce of 16 bytes", B64(std::string(16, 'n')) + "@" + sealedText, key, "invalid iv size 16, want 12"},
      {"empty nonce", "@" + sealedText, key, "invalid iv size 0, want 12"},
      {"sealed shorter than a tag", nonceText + "@" + B64(sealed.substr(0, 15)), key, kAuth},
      {"sealed empty", nonceText + "@", key, kAuth},
      {"sealed truncated by a block", nonceText + "@" + B64(sealed.substr(0, sealed.size() - 3)), key, kAuth},
      {"other key", good, std::string(32, 'O'), kAuth},
      {"altered ciphertext", nonceText + "@" + B64(flipped), key, kAuth},
      {"altered tag", nonceText + "@" + B64(flippedTag), key, kAuth},
      {"other nonce", B64(std::string(12, 'n')) + "@" + sealedText, key, kAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AESGCMDecrypt(c.text, c.key);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.want);
    // The failed decryption must not leave its reason behind for the next OpenSSL error text.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(CryptoTest, AESGCMDecryptIgnoresPiecesAfterASecondSeparator) {
  const std::string key(16, 'K');
  const std::string good = aesEncrypt(key, "secret", "gcm").value();
  // Only the first two pieces count, so even a bare second separator changes nothing.
  for (const std::string& tail : {std::string("@"), std::string("@anything"), std::string("@x@y")}) {
    SCOPED_TRACE(tail);
    auto opened = AESGCMDecrypt(good + tail, key);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(Plain(*opened), "secret");
  }
}

TEST_F(CryptoTest, RsaOAEPErrors) {
  struct Case {
    const char* name;
    std::string pubFile;  // "" = none
    size_t plainSize;
    // As in the activation cases, one of the two is filled: the prefix where OpenSSL's reason
    // follows.
    std::string wantExact, wantPrefix;
  };
  // The cases follow the steps: read the file, decode it, parse it, check that it is RSA, encrypt.
  // The EC key parses and is stopped only by the RSA check.
  const Case cases[] = {
      {"no key file", "", 32, "rsaOAEP failed: failed to read public rsa key from file", ""},
      {"not base64", "MIIB\t", 32, "base64 decode failed: illegal base64 data at input byte 4", ""},
      {"not a key", B64("not DER"), 32, "", "ParsePKIXPublicKey failed: parse PKIX public key"},
      {"a private key", B64(Tenant().pkcs8), 32, "", "ParsePKIXPublicKey failed: parse PKIX public key"},
      {"an EC key", B64(EcKey().pkix), 32, "invalid rsa key", ""},
      // 2048-bit key, SHA-256: at most 256 - 2*32 - 2 = 190 bytes.
      {"plaintext too long", B64(Tenant().pkix), 191, "", "RSA encryption: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.pubFile.empty()) WriteAll(Path("rsa_pub.key"), c.pubFile);
    auto wrapped = rsaOAEP(std::string(c.plainSize, 'k'));
    ASSERT_FALSE(wrapped.ok());
    if (!c.wantExact.empty()) {
      EXPECT_EQ(wrapped.error().text(), c.wantExact);
    }
    if (!c.wantPrefix.empty()) {
      EXPECT_TRUE(StartsWith(wrapped.error().text(), c.wantPrefix)) << wrapped.error().text();
    }
    // The same input through the wrapping function must fail with the same text behind its own
    // prefix.
    auto user = encryptUserAESKeyWithPublicKey(std::string(c.plainSize, 'k'));
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().text(), "encrypt user AES Key failed: " + wrapped.error().text());
  }
  WriteAll(Path("rsa_pub.key"), B64(Tenant().pkix));
  // The other side of the length limit: 190 bytes still fit a 2048-bit key, where 191 failed
  // above.
  auto ok = rsaOAEP(std::string(190, 'k'));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(Plain(RSADecrypt(*ok, Tenant().key.get()).value()), std::string(190, 'k'));
}

// rsaOAEP keeps the last parsed key for the same file text; a replaced or
// removed file must still take effect on the very next call.
TEST_F(CryptoTest, RsaOAEPFollowsTheKeyFile) {
  // Another size than the tenant key, 1024 bits, and made only once.
  static const KeyPair other = MakeKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  struct Step {
    const char* name;
    const KeyPair* pub;  // nullptr: no file; EcKey(): a key of another kind
    const char* error;
  };
  // The repeated step is the one where the remembered key may be used. The steps after it each
  // change the file, and going back to the tenant key shows that a failure in between does not
  // stick.
  const Step steps[] = {
      {"tenant key", &Tenant(), nullptr},          {"same tenant key again", &Tenant(), nullptr},
      {"replaced by another key", &other, nullptr}, {"replaced by an EC key", &EcKey(), "invalid rsa key"},
      {"back to the tenant key", &Tenant(), nullptr},
      {"removed", nullptr, "rsaOAEP failed: failed to read public rsa key from file"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.pub) {
      WriteAll(Path("rsa_pub.key"), B64(step.pub->pkix));
    } else {
      std::filesystem::remove(Path("rsa_pub.key"));
    }
    auto wrapped = rsaOAEP("user key");
    if (step.error) {
      ASSERT_FALSE(wrapped.ok());
      EXPECT_EQ(wrapped.error().text(), step.error);
      continue;
    }
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().text();
    // Opened with the private half of this step's key: had a key from an earlier step been used,
    // this would fail.
    EXPECT_EQ(Plain(RSADecrypt(*wrapped, step.pub->key.get()).value()), "user key");
  }
}

TEST_F(CryptoTest, MakeAESKeyIsFresh32Bytes) {
  auto a = MakeAESKey();
  auto b = MakeAESKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two equal results would mean the key is not drawn anew on each call.
  EXPECT_NE(*a, *b);
}

TEST_F(CryptoTest, MakeNTPasswordSealsTheDecodedHash) {
  InstallTenantKeys();
  const std::string userKey = Plain(MakeAESKey().value());
  const std::string lower = "8846f7eaee8fb117ad06bdd830b7586c";
  const std::string upper = "8846F7EAEE8FB117AD06BDD830B7586C";
  const std::string decoded = base64::Decode(upper).value();
  // 32 hex digits are all base64 characters too, so they decode to 24 bytes. It is these bytes
  // that get sealed, not the 16 bytes that the hex stands for.
  ASSERT_EQ(decoded.size(), 24u);
  struct Case {
    const char* name;
    std::string nt;
    std::string plain;
  };
  // Base64 tells cases apart, so the lower-case text gives the same bytes only because it is
  // upper-cased first. An empty hash is accepted and seals an empty text.
  const Case cases[] = {{"lower case", lower, decoded}, {"upper case", upper, decoded}, {"empty", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = MakeNTPassword(c.nt, userKey);
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(Plain(AESGCMDecrypt(made->encryptedNTPassword, userKey).value()), c.plain);
    auto wrapped = base64::Decode(made->encryptedUserAESKey);
    ASSERT_TRUE(wrapped.ok());
    // The wrapped user key travels as base64 and opens with the tenant's private key to the very
    // key passed in.
    EXPECT_EQ(Plain(RSADecrypt(*wrapped, Tenant().key.get()).value()), userKey);
  }
  // An empty hash seals nothing but the 16-byte tag.
  auto empty = MakeNTPassword("", userKey);
  // 16 characters of nonce, the separator, and 24 characters for the 16 bytes of tag: 41 in all.
  EXPECT_EQ(empty->encryptedNTPassword.size(), 16u + 1 + 24);
}

TEST_F(CryptoTest, MakeNTPasswordErrors) {
  const std::string userKey(32, 'u');
  struct Case {
    const char* name;
    bool tenantKeys;
    std::string nt;
    std::string key;
    std::string want;
  };
  // 30 characters are no multiple of four, so the error points to the end, byte 30; the "-" sits
  // at index 31. The 5-byte key is reported by the sealing step, while the missing public key
  // matters only in the wrapping step.
  const Case cases[] = {
      {"30 characters", true, std::string(30, 'A'), userKey,
       "base64 deocde ntPassword failed: illegal base64 data at input byte 30"},
      {"not base64", true, "8846f7eaee8fb117ad06bdd830b7586-", userKey,
       "base64 deocde ntPassword failed: illegal base64 data at input byte 31"},
      {"user key of 5 bytes", true, "8846f7eaee8fb117ad06bdd830b7586c", "12345",
       "aes.NewCipher failed: invalid aes key size 5"},
      {"no tenant public key", false, "8846f7eaee8fb117ad06bdd830b7586c", userKey,
       "encrypt user AES Key failed: rsaOAEP failed: failed to read public rsa key from file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Without this the folder is empty, which is the state the last case needs.
    if (c.tenantKeys) InstallTenantKeys();
    auto made = MakeNTPassword(c.nt, c.key);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text(), c.want);
  }
}

TEST_F(CryptoTest, DecodeUserPasswordOpensBothSecretsWithOneKey) {
  InstallTenantKeys();
  const std::string userKey = Plain(MakeAESKey().value());
  // The pair holds the public numbers as well, so the same key object can wrap here and unwrap
  // inside the call.
  const std::string wrappedKey = B64(RSAEncrypt(userKey, Tenant().key.get()).value());
  const std::string ntText = "8846f7eaee8fb117ad06bdd830b7586c";
  const std::string hashText = "{CRYPT}$6$abc$def";
  // The last argument says whether the secret is an NT hash; for both values the opened text comes
  // back unchanged.
  auto nt = DecodeUserPassword(aesEncrypt(userKey, ntText, "gcm").value(), wrappedKey, true);
  auto hash = DecodeUserPassword(aesEncrypt(userKey, hashText, "gcm").value(), wrappedKey, false);
  ASSERT_TRUE(nt.ok()) << nt.error().text();
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_EQ(Plain(nt->userPassword), ntText);  // taken as text, not decoded further
  EXPECT_EQ(Plain(hash->userPassword), hashText);
  EXPECT_EQ(Plain(nt->userAESKey), userKey);
  EXPECT_EQ(Plain(hash->userAESKey), userKey);
}

TEST_F(CryptoTest, DecodeUserPasswordErrors) {
  const std::string userKey(32, 'u');
  const std::string envelope = aesEncrypt(userKey, "pw", "gcm").value();
  const std::string wrapped = B64(RSAEncrypt(userKey, Tenant().key.get()).value());
  // Used here only as a second RSA key. The ws.key it leaves is wiped by the SetUp in the loop.
  auto otherWs = GenerateWSKeyPair();
  ASSERT_TRUE(otherWs.ok());
  const std::string wrappedForOther =
      B64(RSAEncrypt(userKey, ParsePKCS1PublicKeyForTest(base64::Decode(otherWs->publicKeyString).value()).get())
              .value());
  struct Case {
    const char* name;
    std::string rsaFile;  // "" = none
    std::string envelope, wrappedKey;
    std::string wantExact, wantPrefix;
  };
  const std::string goodRsa = B64(Tenant().pkcs8);
  // The order is: read, decode and parse rsa.key, decode the user key, check for RSA, unwrap, open
  // the envelope. The two EC cases fix the middle of it: with a user key that is not base64, the
  // decoding error wins over the wrong kind of key.
  const Case cases[] = {
      {"no rsa.key", "", envelope, wrapped, "get rsa key failed: failed to read private rsa key from file", ""},
      {"rsa.key not base64", "-----BEGIN", envelope, wrapped,
       "Decode rsa key from base64 failed: illegal base64 data at input byte 0", ""},
      {"rsa.key in PKCS#1 form", B64(Tenant().pkcs1), envelope, wrapped, "",
       "Parse pkcs1 private key failed: parse PKCS#8 private key"},
      {"user key not base64", goodRsa, envelope, "abc", "AES Key decode from base64 failed: illegal base64 data at input byte 3",
       ""},
      {"an EC key in rsa.key", B64(EcKey().pkcs8), envelope, wrapped, "invalid rsa private key", ""},
      {"EC key, user key not base64: decoding is checked first", B64(EcKey().pkcs8), envelope, "abc",
       "AES Key decode from base64 failed: illegal base64 data at input byte 3", ""},
      {"user key wrapped for another key", goodRsa, envelope, wrappedForOther, "", "RSA Decrypt failed: RSA decryption: "},
      {"envelope without @", goodRsa, "no separator", wrapped, "ntpassword AES decode failed: envelope has no \"@\"", ""},
      {"envelope under another key", goodRsa, aesEncrypt(std::string(32, 'o'), "pw", "gcm").value(), wrapped,
       "ntpassword AES decode failed: aes gcm decrypt failed:message authentication failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.rsaFile.empty()) WriteAll(Path("rsa.key"), c.rsaFile);
    // The flag is true throughout, and the envelope errors expected above begin with "ntpassword".
    auto decoded = DecodeUserPassword(c.envelope, c.wrappedKey, true);
    ASSERT_FALSE(decoded.ok());
    if (!c.wantExact.empty()) {
      EXPECT_EQ(decoded.error().text(), c.wantExact);
    }
    if (!c.wantPrefix.empty()) {
      EXPECT_TRUE(StartsWith(decoded.error().text(), c.wantPrefix)) << decoded.error().text();
    }
  }
}

TEST(OpenSSLErrorText, DrainsTheQueue) {
  // With nothing in the queue the text is just the step and "failed".
  EXPECT_EQ(OpenSSLError("step").text(), "step failed");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  EXPECT_EQ(OpenSSLError("step").text(), "step: digital envelope routines: bad decrypt");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  // The extra data appears in brackets after its own reason. Reasons are listed oldest first,
  // joined by a semicolon.
  ERR_raise_data(ERR_LIB_ASN1, ASN1_R_TOO_LONG, "Type=%s", "X");
  EXPECT_EQ(OpenSSLError("step").text(),
            "step: digital envelope routines: bad decrypt; asn1 encoding routines: too long (Type=X)");
  // Reading the text empties the queue, as the second call above already needs: its text holds one
  // reason, not two.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SecureString, CleansingAllocatorKeepsStringBehaviour) {
  // 32 characters are too long for the buffer inside the string object, so the memory comes from
  // the allocator.
  SecureString s = ToSecure("0123456789abcdef0123456789abcdef");
  // Appending the string to itself makes it grow while it is also the source; the check at offset
  // 32 reads the start of the second copy.
  s += s;
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(std::string_view(s).substr(32, 4), "0123");
}

}  // namespace
}  // namespace orvxia::crypto
