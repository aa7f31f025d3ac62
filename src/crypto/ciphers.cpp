#include "crypto/ciphers.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "base/base64.h"
#include "crypto/keys.h"

namespace orvxia::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// AES-GCM of the key's size, fetched once per process (a fetched cipher is
// immutable and shared by all threads). Null for a size AES does not have.
const EVP_CIPHER* GcmFor(size_t keySize) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keySize) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

Error InvalidKeySize(size_t size) { return Errorf("invalid aes key size %d", static_cast<int64_t>(size)); }

Error AuthenticationFailed() {
  ClearOpenSSLErrors();
  return Errorf("aes gcm decrypt failed:%v", Error("message authentication failed"));
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
unsigned char* Bytes(SecureString& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<SecureString> MakeAESKey() {
  SecureString key(32, '\0');
  if (RAND_bytes(Bytes(key), static_cast<int>(key.size())) != 1) {
    return Errorf("make random aes key failed: %v", OpenSSLError("random source"));
  }
  return key;
}

Result<std::string> aesEncrypt(std::string_view key, std::string_view plaintext, std::string_view mode) {
  if (mode != "gcm") return Errorf("Unknown aes encrypt mode: %v", mode);
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (!cipher) return Errorf("aes.NewCipher failed: %v", InvalidKeySize(key.size()));
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return Errorf("make random aes iv failed: %v", OpenSSLError("random source"));
  }
  ClearOpenSSLErrors();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  size_t ivLen = kNonceSize;
  const OSSL_PARAM ivParams[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen),
                                 OSSL_PARAM_construct_end()};
  if (!ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher, Uchar(key), nonce, ivParams)) {
    return Errorf("aes.NewGCM failed: %v", OpenSSLError("AES-GCM setup"));
  }
  // sealed = ciphertext | tag
  std::string sealed(plaintext.size() + kTagSize, '\0');
  int n = 0;
  int tail = 0;
  if (!EVP_EncryptUpdate(ctx.get(), Bytes(sealed), &n, Uchar(plaintext), static_cast<int>(plaintext.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), Bytes(sealed) + n, &tail)) {
    return OpenSSLError("AES-GCM seal");
  }
  OSSL_PARAM tagParams[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, Bytes(sealed) + n + tail, kTagSize),
      OSSL_PARAM_construct_end()};
  if (static_cast<size_t>(n + tail) != plaintext.size() || !EVP_CIPHER_CTX_get_params(ctx.get(), tagParams)) {
    return OpenSSLError("AES-GCM seal");
  }
  std::string out;
  out.reserve(base64::EncodedLen(kNonceSize) + 1 + base64::EncodedLen(sealed.size()));
  out += base64::Encode({reinterpret_cast<const char*>(nonce), kNonceSize});
  out += '@';
  out += base64::Encode(sealed);
  return out;
}

Result<SecureString> AESGCMDecrypt(std::string_view cipherText, std::string_view aesKey) {
  const EVP_CIPHER* cipher = GcmFor(aesKey.size());
  if (!cipher) return InvalidKeySize(aesKey.size());

  const size_t at = cipherText.find('@');
  if (at == std::string_view::npos) return Error("envelope has no \"@\"");
  const std::string_view nonceText = cipherText.substr(0, at);
  std::string_view sealedText = cipherText.substr(at + 1);
  sealedText = sealedText.substr(0, sealedText.find('@'));

  auto nonce = base64::Decode(nonceText);
  if (!nonce.ok()) return Error("iv base64 decode failed");
  auto sealed = base64::Decode(sealedText);
  if (!sealed.ok()) return Error("cipher text base64 decode failed");
  if (nonce->size() != kNonceSize) return Errorf("invalid iv size %d, want 12", static_cast<int64_t>(nonce->size()));

  ClearOpenSSLErrors();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  size_t ivLen = kNonceSize;
  const OSSL_PARAM ivParams[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen),
                                 OSSL_PARAM_construct_end()};
  if (!ctx || !EVP_DecryptInit_ex2(ctx.get(), cipher, Uchar(aesKey), Uchar(*nonce), ivParams)) {
    return Errorf("aes gcm new failed: %v", OpenSSLError("AES-GCM setup"));
  }
  if (sealed->size() < kTagSize) return AuthenticationFailed();
  const size_t bodySize = sealed->size() - kTagSize;
  SecureString plain(bodySize, '\0');
  int n = 0;
  int tail = 0;
  OSSL_PARAM tagParams[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, Bytes(*sealed) + bodySize, kTagSize),
      OSSL_PARAM_construct_end()};
  if (!EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, Uchar(*sealed), static_cast<int>(bodySize)) ||
      !EVP_CIPHER_CTX_set_params(ctx.get(), tagParams) || !EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &tail)) {
    return AuthenticationFailed();
  }
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

namespace {

// The tenant public key as parsed from the file text last seen. rsaOAEP runs
// once per user of a sync and parsing the key costs several times the
// encryption itself, so the parse is reused while the file holds the same
// bytes. The file is still read on every call: a replaced or removed key
// takes effect at once, exactly as without the memo. Public data only.
class PublicKeyMemo {
 public:
  std::shared_ptr<EVP_PKEY> Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return text == text_ ? key_ : nullptr;
  }
  void Keep(const std::string& text, std::shared_ptr<EVP_PKEY> key) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = text;
    key_ = std::move(key);
  }

 private:
  std::mutex mu_;
  std::string text_;               // guarded by mu_
  std::shared_ptr<EVP_PKEY> key_;  // guarded by mu_
};

PublicKeyMemo& TenantPublicKeyMemo() {
  static PublicKeyMemo memo;
  return memo;
}

}  // namespace

Result<std::string> rsaOAEP(std::string_view plaintext) {
  auto keyText = LoadRSAPubKey();
  if (!keyText.ok()) return Errorf("rsaOAEP failed: %v", keyText.error());
  std::shared_ptr<EVP_PKEY> key = TenantPublicKeyMemo().Find(*keyText);
  if (!key) {
    auto der = base64::Decode(*keyText);
    if (!der.ok()) return Errorf("base64 decode failed: %v", der.error());
    auto parsed = ParsePKIXPublicKey(*der);
    if (!parsed.ok()) return Errorf("ParsePKIXPublicKey failed: %v", parsed.error());
    if (!IsRSAKey(parsed->get())) return Error("invalid rsa key");
    key.reset(parsed->release(), PKeyFree());
    TenantPublicKeyMemo().Keep(*keyText, key);
  }
  return RSAEncrypt(plaintext, key.get());
}

Result<std::string> encryptUserAESKeyWithPublicKey(std::string_view aesKey) {
  auto wrapped = rsaOAEP(aesKey);
  if (!wrapped.ok()) return Errorf("encrypt user AES Key failed: %v", wrapped.error());
  return wrapped;
}

Result<EncryptedNTPassword> MakeNTPassword(std::string_view ntPassword, std::string_view userAESKey) {
  SecureString upper = ToSecure(ntPassword);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto hash = Base64DecodeSecret(upper);
  if (!hash.ok()) return Errorf("base64 deocde ntPassword failed: %v", hash.error());

  auto envelope = aesEncrypt(userAESKey, *hash, "gcm");
  if (!envelope.ok()) return envelope.error();
  auto wrappedKey = encryptUserAESKeyWithPublicKey(userAESKey);
  if (!wrappedKey.ok()) return wrappedKey.error();
  return EncryptedNTPassword{std::move(envelope).value(), base64::Encode(*wrappedKey)};
}

Result<DecodedUserPassword> DecodeUserPassword(std::string_view b64EncryptedUserPassword,
                                               std::string_view b64EncryptedUserAESKey, bool isNTHash) {
  (void)isNTHash;  // names the secret for the caller; both decode alike
  auto keyText = LoadRSAKey();
  if (!keyText.ok()) return Errorf("get rsa key failed: %v", keyText.error());
  auto der = Base64DecodeSecret(*keyText);
  if (!der.ok()) return Errorf("Decode rsa key from base64 failed: %v", der.error());
  auto key = ParsePKCS8PrivateKey(*der);
  if (!key.ok()) return Errorf("Parse pkcs1 private key failed: %v", key.error());
  auto wrappedKey = base64::Decode(b64EncryptedUserAESKey);
  if (!wrappedKey.ok()) return Errorf("AES Key decode from base64 failed: %v", wrappedKey.error());
  if (!IsRSAKey(key->get())) return Error("invalid rsa private key");
  auto userAESKey = RSADecrypt(*wrappedKey, key->get());
  if (!userAESKey.ok()) return Errorf("RSA Decrypt failed: %v", userAESKey.error());
  auto password = AESGCMDecrypt(b64EncryptedUserPassword, *userAESKey);
  if (!password.ok()) return Errorf("ntpassword AES decode failed: %v", password.error());
  return DecodedUserPassword{std::move(password).value(), std::move(userAESKey).value()};
}

}  // namespace orvxia::crypto
