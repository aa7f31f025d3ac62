// Key files and the intake of the tenant keys.
//
// Every key lives as one small text file directly in the data folder,
// written whole with mode 0600:
//   ws.key       the agent's own RSA private key (the "ws key pair", made at
//                registration): base64 of PKCS#1 RSAPrivateKey DER
//   aes.key      the tenant AES key: base64 of the raw key
//   rsa.key      the tenant RSA private key: base64 of PKCS#8 DER
//   rsa_pub.key  the tenant RSA public key: the text as the cloud sent it
//                (base64 of PKIX SubjectPublicKeyInfo DER)
// Nothing is cached: each use reads and parses the file again.
//
// Threads: no locks; whole-file writes and reads are relied on. Every
// function may run on any thread. Nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssl_util.h"

namespace orvxia::crypto {

// Size of the ws key pair's modulus. The cloud receives the public half at
// registration.
inline constexpr int kWSKeyBits = 1024;

struct WSKeyPair {
  std::string publicKeyString;    // base64 of the PKCS#1 RSAPublicKey DER
  SecureString privateKeyString;  // base64 of the PKCS#1 RSAPrivateKey DER, as written to ws.key
};

// Makes a fresh RSA key pair (kWSKeyBits, two primes, e = 65537), writes the
// private half to ws.key (replacing any earlier one) and returns both
// halves. Errors: key generation and encoding errors as they come; "Failed
// to store ws private key".
Result<WSKeyPair> GenerateWSKeyPair();

// The file contents, unchanged (still base64 text). Errors, without the
// cause: "failed to read private ws key from file", "failed to read private
// rsa key from file", "failed to read public rsa key from file".
Result<SecureString> LoadWSKey();
Result<SecureString> LoadRSAKey();
Result<std::string> LoadRSAPubKey();

// Takes in the three tenant texts of the activation, in this order: the
// tenant AES key (base64 of its RSA-OAEP ciphertext under the ws public
// key), the tenant RSA private key (a GCM envelope sealed with the tenant
// AES key, holding PKCS#8 DER) and the tenant RSA public key (base64 PKIX
// DER, stored as it is, not checked here). Stops at the first failure;
// files written by earlier steps stay written. Errors: those of LoadWSKey
// and of the base64 decoding of ws.key as they come; "websocket private key
// parse pkcs1 failed: %v", "tenant aes key base64 decrypt failed: %v",
// "tenant AES Key RSA decrpyt failed: %v", "failed to store tenant aes key",
// "tenant RSA Key AES decrypt failed: %v", "failed to store tenant rsa
// private key", "failed to store tenant rsa public key".
Error DecodeAndStoreTenantKey(std::string_view aesKey, std::string_view rsaKey, std::string_view rsaPubKey);

// RSAES-OAEP decryption with SHA-256 (label and MGF1 hash), empty label.
// Errors of the decryption come as they are (OpenSSL's text).
Result<SecureString> RSADecrypt(std::string_view cipherText, EVP_PKEY* privateKey);

// The counterpart: RSAES-OAEP encryption with the same parameters.
Result<std::string> RSAEncrypt(std::string_view plaintext, EVP_PKEY* publicKey);

// Removes every "*.key" file directly in the data folder, in name order,
// then the temporary files an interrupted write of one left behind
// ("*.key.tmp-XXXXXX"); success also when there is none. Errors: "remove key file failed: %v"
// (the listing failed), "remove key(%s) failed: %v" (path, cause) for the
// first removal that fails; later files stay.
Error DeleteKeyFile();

// DER parsers. Each accepts only its own form (not the other container of
// the same key) and no trailing bytes; errors carry OpenSSL's text.
// PKCS#1 RSAPrivateKey.
Result<PKey> ParsePKCS1PrivateKey(std::string_view der);
// PKCS#8 PrivateKeyInfo (unencrypted), of any key type.
Result<PKey> ParsePKCS8PrivateKey(std::string_view der);
// PKIX SubjectPublicKeyInfo, of any key type.
Result<PKey> ParsePKIXPublicKey(std::string_view der);

// Whether the key is a plain RSA key (rsaEncryption).
bool IsRSAKey(const EVP_PKEY* key);

}  // namespace orvxia::crypto
