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

#include <string>
#include <string_view>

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

}  // namespace orvxia::crypto
