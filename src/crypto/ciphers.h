// Envelope ciphers for the secrets that travel between the agent and the
// cloud.
//
// GCM envelope: "<nonce>@<sealed>", both standard base64; the nonce is 12
// fresh random bytes (16 characters of base64), the sealed part is the
// AES-GCM ciphertext followed by its 16-byte tag, no additional data. The
// AES variant follows the key length (16, 24 or 32 bytes).
// RSA wrapping: RSAES-OAEP with SHA-256 (label and MGF1 hash), empty label,
// under the tenant RSA public key (rsa_pub.key) or opened with the tenant
// RSA private key (rsa.key).
//
// No state between calls: the key files are read again on every call, so
// every function may run on any thread at the same time. Nothing is logged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/openssl_util.h"

namespace orvxia::crypto {

// 32 random bytes. Error: "make random aes key failed: %v".
Result<SecureString> MakeAESKey();

// Seals `plaintext` into a GCM envelope. `mode` must be exactly "gcm".
// Errors: "Unknown aes encrypt mode: %v", "aes.NewCipher failed: %v" (a key
// that is not 16, 24 or 32 bytes), "make random aes iv failed: %v", "aes.NewGCM
// failed: %v".
Result<std::string> aesEncrypt(std::string_view key, std::string_view plaintext, std::string_view mode);

// Opens a GCM envelope. Text after a second "@" is ignored. Errors, in the
// order checked: "invalid aes key size %d" (key not 16, 24 or 32 bytes),
// "envelope has no \"@\"", "iv base64 decode failed", "cipher text base64
// decode failed", "invalid iv size %d, want 12", "aes gcm new failed: %v",
// "aes gcm decrypt failed:%v" (wrong key, altered text or tag).
Result<SecureString> AESGCMDecrypt(std::string_view cipherText, std::string_view aesKey);

// RSA-OAEP under the tenant public key. rsa_pub.key is read on every call;
// its parse is reused while the file holds the same bytes. Errors: "rsaOAEP failed: %v" (no
// key file), "base64 decode failed: %v", "ParsePKIXPublicKey failed: %v",
// "invalid rsa key" (not an RSA key), and the encryption's own error (e.g.
// a plaintext too long for the key).
Result<std::string> rsaOAEP(std::string_view plaintext);

// rsaOAEP of a user AES key. Error: "encrypt user AES Key failed: %v".
Result<std::string> encryptUserAESKeyWithPublicKey(std::string_view aesKey);

struct EncryptedNTPassword {
  std::string encryptedNTPassword;  // GCM envelope under the user AES key
  std::string encryptedUserAESKey;  // base64 of the user AES key, RSA-OAEP wrapped
};

// Wraps a user's NT hash text for the cloud. The text is upper-cased and read
// as base64 (32 hexadecimal digits are 24 bytes), sealed under `userAESKey`,
// and the key is wrapped under the tenant public key. Errors: "base64 deocde
// ntPassword failed: %v", then those of aesEncrypt and
// encryptUserAESKeyWithPublicKey as they come.
Result<EncryptedNTPassword> MakeNTPassword(std::string_view ntPassword, std::string_view userAESKey);

struct DecodedUserPassword {
  SecureString userPassword;  // the opened plaintext, as text
  SecureString userAESKey;    // the unwrapped user AES key
};

// Unwraps a user AES key (base64 of RSA-OAEP under the tenant public key)
// with the tenant private key and opens the envelope with it. `isNTHash`
// names which secret is decoded; the decoding is the same. Errors: "get rsa
// key failed: %v", "Decode rsa key from base64 failed: %v", "Parse pkcs1
// private key failed: %v" (rsa.key is read as PKCS#8), "AES Key decode from
// base64 failed: %v", "invalid rsa private key" (a key of another kind),
// "RSA Decrypt failed: %v", "ntpassword AES decode failed: %v".
Result<DecodedUserPassword> DecodeUserPassword(std::string_view b64EncryptedUserPassword,
                                               std::string_view b64EncryptedUserAESKey, bool isNTHash);

// A fresh user AES key wrapped before it is needed, with the text of
// rsa_pub.key it was wrapped under.
struct PrewrappedKey {
  SecureString key;
  std::string wrapped;                         // base64 of its RSA-OAEP wrapping
  std::shared_ptr<const std::string> keyText;  // rsa_pub.key as read for it
};

// Fresh user AES keys wrapped ahead of need. A first sync makes one per
// user, and their RSA wrapping is most of an NT hash envelope's cost: made
// while a core would stand idle, they leave the envelope its AES-GCM
// sealing. Each key is taken once. Any thread may use a stock at any time.
class WrappedKeyStock {
 public:
  // Makes keys until `stop` is set or the stock holds `most`. Stops at the
  // first failure: the keys are then made where they are needed, and fail
  // there with their usual errors.
  void Fill(size_t most, const std::atomic<bool>& stop);
  std::optional<PrewrappedKey> Take();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<PrewrappedKey> keys_;  // guarded by mu_
};

// MakeNTPassword under a key wrapped ahead: the same envelope and errors.
// The wrapping made ahead is used only while rsa_pub.key holds the text it
// was made under; otherwise the key is wrapped again now, as
// MakeNTPassword would (a replaced or removed key file takes effect at once).
Result<EncryptedNTPassword> MakeNTPassword(std::string_view ntPassword, const PrewrappedKey& key);

}  // namespace orvxia::crypto
