#include "crypto/keys.h"

#include <glob.h>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::crypto {
namespace {

constexpr mode_t kKeyFileMode = 0600;

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

// Decodes exactly one DER structure of the given kind; trailing bytes fail.
Result<PKey> DecodeKey(std::string_view der, const char* structure, const char* keyType, int selection,
                       std::string_view what) {
  ClearOpenSSLErrors();
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, selection, nullptr, nullptr));
  if (!ctx) return OpenSSLError(what);
  const unsigned char* data = Uchar(der);
  size_t left = der.size();
  if (!OSSL_DECODER_from_data(ctx.get(), &data, &left)) {
    PKey discard(raw);
    return OpenSSLError(what);
  }
  PKey key(raw);
  if (!key) return OpenSSLError(what);
  if (left != 0) return Error(std::string(what) + ": trailing data after the key");
  return key;
}

// DER of the key in its own type's form (PKCS#1 for RSA).
Result<SecureString> EncodeTypeSpecific(EVP_PKEY* key, int selection, std::string_view what) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 || !OSSL_ENCODER_to_data(ctx.get(), &data, &len)) {
    return OpenSSLError(what);
  }
  SecureString out(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

Result<PKey> GenerateRSAKey(int bits) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return OpenSSLError("RSA key generation");
  unsigned int modulusBits = static_cast<unsigned int>(bits);
  unsigned int primes = 2;
  unsigned long exponent = 65537;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &modulusBits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_PRIMES, &primes),
      OSSL_PARAM_construct_ulong(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 || EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return OpenSSLError("RSA key generation");
  }
  return PKey(raw);
}

Result<std::string> ReadKeyFile(std::string_view name, std::string_view failure) {
  auto content = utils::ReadFile(utils::GetDataFolder(name));
  if (!content.ok()) return Error(std::string(failure), content.error());
  return std::move(content).value();
}

Error WriteKeyFile(std::string_view name, std::string_view content, std::string_view failure) {
  if (auto err = utils::WriteFile(utils::GetDataFolder(name), content, kKeyFileMode); err) {
    return Error(std::string(failure), err);
  }
  return {};
}

}  // namespace

bool IsRSAKey(const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }

// OpenSSL's decoders also accept the other container forms of a key (a
// PKCS#8 text where PKCS#1 was asked for, and back), so each parser pins
// its form: PKCS#1 by encoding the key again and comparing (DER is unique),
// PKCS#8 and PKIX through their own ASN.1 types.
Result<PKey> ParsePKCS1PrivateKey(std::string_view der) {
  constexpr std::string_view what = "parse PKCS#1 private key";
  auto key = DecodeKey(der, "type-specific", "RSA", EVP_PKEY_KEYPAIR, what);
  if (!key.ok()) return key.error();
  auto again = EncodeTypeSpecific(key->get(), EVP_PKEY_KEYPAIR, what);
  if (!again.ok()) return again.error();
  if (std::string_view(*again) != der) return Error(std::string(what) + ": not a PKCS#1 RSAPrivateKey");
  return key;
}

Result<PKey> ParsePKCS8PrivateKey(std::string_view der) {
  constexpr std::string_view what = "parse PKCS#8 private key";
  ClearOpenSSLErrors();
  const unsigned char* p = Uchar(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return OpenSSLError(what);
  if (p != Uchar(der) + der.size()) return Error(std::string(what) + ": trailing data after the key");
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return OpenSSLError(what);
  return key;
}

Result<PKey> ParsePKIXPublicKey(std::string_view der) {
  constexpr std::string_view what = "parse PKIX public key";
  ClearOpenSSLErrors();
  const unsigned char* p = Uchar(der);
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return OpenSSLError(what);
  if (p != Uchar(der) + der.size()) return Error(std::string(what) + ": trailing data after the key");
  return key;
}

Result<WSKeyPair> GenerateWSKeyPair() {
  auto key = GenerateRSAKey(kWSKeyBits);
  if (!key.ok()) return key.error();
  auto privateDer = EncodeTypeSpecific(key->get(), EVP_PKEY_KEYPAIR, "encode PKCS#1 private key");
  if (!privateDer.ok()) return privateDer.error();
  auto publicDer = EncodeTypeSpecific(key->get(), EVP_PKEY_PUBLIC_KEY, "encode PKCS#1 public key");
  if (!publicDer.ok()) return publicDer.error();

  WSKeyPair pair;
  pair.privateKeyString = Base64EncodeSecret(*privateDer);
  pair.publicKeyString = base64::Encode(*publicDer);
  if (auto err = WriteKeyFile("ws.key", pair.privateKeyString, "Failed to store ws private key"); err) return err;
  return pair;
}

Result<SecureString> LoadWSKey() {
  auto content = ReadKeyFile("ws.key", "failed to read private ws key from file");
  if (!content.ok()) return content.error();
  SecureString out = ToSecure(*content);
  Cleanse(*content);
  return out;
}

Result<SecureString> LoadRSAKey() {
  auto content = ReadKeyFile("rsa.key", "failed to read private rsa key from file");
  if (!content.ok()) return content.error();
  SecureString out = ToSecure(*content);
  Cleanse(*content);
  return out;
}

Result<std::string> LoadRSAPubKey() { return ReadKeyFile("rsa_pub.key", "failed to read public rsa key from file"); }

namespace {
// RSAES-OAEP with SHA-256 as the label hash and the MGF1 hash, empty label.
struct OaepParams {
  char pad[sizeof OSSL_PKEY_RSA_PAD_MODE_OAEP] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
  char sha256[sizeof "SHA256"] = "SHA256";
  OSSL_PARAM params[4] = {
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, pad, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, sha256, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, sha256, 0),
      OSSL_PARAM_construct_end(),
  };
};
}  // namespace

Result<SecureString> RSADecrypt(std::string_view cipherText, EVP_PKEY* privateKey) {
  ClearOpenSSLErrors();
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  const OaepParams oaep;
  const OSSL_PARAM* params = oaep.params;
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init_ex(ctx.get(), params) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, Uchar(cipherText), cipherText.size()) <= 0) {
    return OpenSSLError("RSA decryption");
  }
  SecureString out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Uchar(cipherText),
                       cipherText.size()) <= 0) {
    return OpenSSLError("RSA decryption");
  }
  out.resize(len);
  return out;
}

Result<std::string> RSAEncrypt(std::string_view plaintext, EVP_PKEY* publicKey) {
  ClearOpenSSLErrors();
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
  const OaepParams oaep;
  const OSSL_PARAM* params = oaep.params;
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init_ex(ctx.get(), params) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, Uchar(plaintext), plaintext.size()) <= 0) {
    return OpenSSLError("RSA encryption");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Uchar(plaintext), plaintext.size()) <= 0) {
    return OpenSSLError("RSA encryption");
  }
  out.resize(len);
  return out;
}

Error DecodeAndStoreTenantKey(std::string_view aesKey, std::string_view rsaKey, std::string_view rsaPubKey) {
  auto wsKeyText = LoadWSKey();
  if (!wsKeyText.ok()) return wsKeyText.error();
  auto wsKeyDer = Base64DecodeSecret(*wsKeyText);
  if (!wsKeyDer.ok()) return wsKeyDer.error();
  auto wsKey = ParsePKCS1PrivateKey(*wsKeyDer);
  if (!wsKey.ok()) return Errorf("websocket private key parse pkcs1 failed: %v", wsKey.error());

  auto wrappedAESKey = base64::Decode(aesKey);
  if (!wrappedAESKey.ok()) return Errorf("tenant aes key base64 decrypt failed: %v", wrappedAESKey.error());
  auto tenantAESKey = RSADecrypt(*wrappedAESKey, wsKey->get());
  if (!tenantAESKey.ok()) return Errorf("tenant AES Key RSA decrpyt failed: %v", tenantAESKey.error());
  if (auto err = WriteKeyFile("aes.key", Base64EncodeSecret(*tenantAESKey), "failed to store tenant aes key"); err) {
    return err;
  }

  auto tenantRSAKey = AESGCMDecrypt(rsaKey, *tenantAESKey);
  if (!tenantRSAKey.ok()) return Errorf("tenant RSA Key AES decrypt failed: %v", tenantRSAKey.error());
  if (auto err = WriteKeyFile("rsa.key", Base64EncodeSecret(*tenantRSAKey), "failed to store tenant rsa private key");
      err) {
    return err;
  }
  return WriteKeyFile("rsa_pub.key", rsaPubKey, "failed to store tenant rsa public key");
}

Error DeleteKeyFile() {
  // GLOB_PERIOD: a name starting with "." that ends in ".key" is a key file
  // too. The temporary files of an interrupted write of a key file hold key
  // material as well.
  for (const std::string& pattern :
       {utils::GetDataFolder("*.key"), utils::TempFilePattern(utils::GetDataFolder("*.key"))}) {
    glob_t matches{};
    const int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &matches);
    struct GlobFree {
      glob_t* g;
      ~GlobFree() { ::globfree(g); }
    } freeMatches{&matches};
    if (rc == GLOB_NOMATCH) continue;
    if (rc != 0) {
      const char* why = rc == GLOB_NOSPACE ? "out of memory" : "read error";
      return Errorf("remove key file failed: %v", Error(Sprintf("glob %s: %s", pattern, why)));
    }
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      const char* path = matches.gl_pathv[i];
      if (::remove(path) != 0) {
        return Errorf("remove key(%s) failed: %v", path, utils::ErrnoError("remove", path, errno));
      }
    }
  }
  return {};
}

}  // namespace orvxia::crypto
