// g^e mod N for a fixed g and N with precomputed tables: the verifier of
// every user raises the group's generator to a different x, so the squarings
// of a general exponentiation can be paid once, at start-up.
//
// The exponent is split into 4-bit windows; window i of the table holds
// g^(j * 16^i) for j = 0..15 (in Montgomery form, scaled, see the .cpp), so
// g^e is the product of one entry per window: 64 multiplications for a
// 256-bit exponent instead of about 256 squarings and 64 multiplications.
//
// Constant time in the exponent: every window reads all 16 of its entries and
// keeps one with a mask, the multiplications run on full-width numbers, and
// the sequence of operations is the same for every exponent of at most
// kMaxExponentBits bits.
//
// Threads: a table is immutable once made and may be shared by all threads.
#pragma once

#include <openssl/bn.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "srp/bigint.h"

namespace orvxia::srp {

class FixedBaseTable {
 public:
  static constexpr int kWindowBits = 4;
  static constexpr int kMaxExponentBits = 256;

  // The table of g modulo the odd n; `mont` is the Montgomery context of n
  // and must outlive the table. Null when OpenSSL fails, or when no scale
  // factors were found (a modulus whose top byte is very small, unlike the
  // built-in primes): callers then use a general exponentiation.
  static std::unique_ptr<FixedBaseTable> Make(const BIGNUM* g, const BIGNUM* n, BN_MONT_CTX* mont);

  // r = g^exp mod n. Error "exponent too large for the table" when `exp`
  // does not fit kMaxExponentBits bits (or is negative).
  Error Exp(BigInt& r, const BigInt& exp, BN_CTX* ctx) const;

  size_t Bytes() const { return entries_.size(); }

 private:
  FixedBaseTable() = default;

  static constexpr int kWindows = kMaxExponentBits / kWindowBits;
  static constexpr int kEntries = 1 << kWindowBits;

  const unsigned char* Entry(int window, int j) const {
    return reinterpret_cast<const unsigned char*>(entries_.data()) + (static_cast<size_t>(window) * kEntries + j) * stride_;
  }

  BN_MONT_CTX* mont_ = nullptr;
  size_t width_ = 0;     // significant bytes of an entry: the byte length of n
  size_t stride_ = 0;    // bytes of an entry in the table: width_ rounded up to whole words
  std::string entries_;  // kWindows * kEntries entries, little-endian, stride_ bytes each
  BigInt unscale_;       // the inverse of the product of the windows' scale factors
};

}  // namespace orvxia::srp
