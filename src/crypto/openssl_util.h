// Small pieces shared by every module that talks to OpenSSL (crypto, srp):
// the one translator from the OpenSSL error queue to an Error, owning
// pointers for OpenSSL objects, and a byte string for secrets whose memory is
// wiped when released.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace orvxia::crypto {

// Drains the calling thread's OpenSSL error queue into one error whose text
// reads "<op>: <library>: <reason>", further queued errors appended as
// "; <library>: <reason>". With an empty queue the text is "<op> failed". The queue is left
// empty either way, so a later failure never shows an earlier cause.
Error OpenSSLError(std::string_view op);

// Discards whatever the calling thread's error queue holds.
void ClearOpenSSLErrors();

// An allocator that overwrites memory before giving it back, so secrets do
// not linger in freed heap blocks (also the old blocks a growing string
// leaves behind).
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes or text that must not outlive their use: keys, opened plaintexts,
// key file contents. Converts to std::string_view. A value of at most 15
// bytes sits inside the object itself (small-string storage), which the
// allocator cannot wipe; every secret of this agent is longer.
using SecureString = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

inline SecureString ToSecure(std::string_view s) { return SecureString(s.data(), s.size()); }

// Overwrites a plain string's bytes (for copies a library handed back).
inline void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Standard base64 of secret bytes, kept in wiped memory.
inline SecureString Base64EncodeSecret(std::string_view bytes) {
  SecureString out(base64::EncodedLen(bytes.size()), '\0');
  base64::EncodeTo(bytes, out.data());
  return out;
}

// Strict standard base64 decoding (see base/base64.h) into wiped memory.
inline Result<SecureString> Base64DecodeSecret(std::string_view text) {
  SecureString out(base64::DecodedMaxLen(text.size()), '\0');
  auto n = base64::DecodeTo(text, out.data());
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

// Owning pointers.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

inline const unsigned char* Uchar(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace orvxia::crypto
