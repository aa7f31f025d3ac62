#include "srp/fixed_base.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/openssl_util.h"

namespace orvxia::srp {
namespace {

using crypto::OpenSSLError;

// Tries per window to find a scale factor (see Make). For the built-in
// primes about nine in ten random candidates succeed.
constexpr int kScaleTries = 200;

// All ones when a == b, else 0, without a branch. The empty asm keeps the
// compiler from turning the mask back into a comparison and a jump.
uint64_t EqualMask(uint64_t a, uint64_t b) {
  uint64_t m = 0 - (((a ^ b) - 1) >> 63);  // a ^ b < 16, so the subtraction wraps only when equal
  __asm__("" : "+r"(m));
  return m;
}

}  // namespace

// Each selected entry is read back into a BIGNUM with BN_lebin2bn and
// multiplied with BN_mod_mul_montgomery. Both take the same path for every
// value whose top byte is not zero: the reader skips no leading zero bytes,
// and the multiplication gets full-width operands (OpenSSL's constant-time
// Montgomery routine). The Montgomery form of some powers of g has a zero top
// byte, so every entry of window i is stored multiplied by a public factor
// c_i chosen so that none of the window's 16 has one; the product of the
// factors is divided out by the last multiplication, which also leaves the
// Montgomery form:
//   acc = s_0 * s_1 * ... * s_63 * R^-63 = g^e * R * C,   s_i = g^(e_i*16^i) * R * c_i
//   g^e = acc * C^-1 * R^-1 (one Montgomery multiplication by C^-1).
// What remains value-dependent is OpenSSL trimming the running product after
// each multiplication (and reading the exponent's length): its outcome
// changes only for a product whose top 64 bits are all zero, about 2^-64 per
// step, the same trimming OpenSSL's own constant-time exponentiation does on
// its result.
std::unique_ptr<FixedBaseTable> FixedBaseTable::Make(const BIGNUM* g, const BIGNUM* n, BN_MONT_CTX* mont) {
  crypto::BnCtx ctx(BN_CTX_new());
  if (!ctx || !g || !n || !mont || !BN_is_odd(n)) return nullptr;
  std::unique_ptr<FixedBaseTable> t(new FixedBaseTable());
  t->mont_ = mont;
  t->width_ = static_cast<size_t>(BN_num_bytes(n));
  t->stride_ = (t->width_ + 7) / 8 * 8;
  t->entries_.assign(static_cast<size_t>(kWindows) * kEntries * t->stride_, '\0');

  BigInt base = BigInt(0);
  if (!BN_nnmod(base.get(), g, n, ctx.get())) return nullptr;
  BigInt scaleProduct(1);
  std::vector<BigInt> mont16(kEntries);  // Montgomery forms of base^j
  BigInt power(1);
  BigInt scaled;
  for (int w = 0; w < kWindows; ++w) {
    if (!BN_one(power.get())) return nullptr;
    for (int j = 0; j < kEntries; ++j) {
      if (!BN_to_montgomery(mont16[j].get(), power.get(), mont, ctx.get()) ||
          !BN_mod_mul(power.get(), power.get(), base.get(), n, ctx.get())) {
        return nullptr;
      }
    }
    // Random factors: a small one would leave small entries small (the
    // Montgomery form of 1 is R mod N, which is short for the primes of
    // RFC 3526). The factors are not secret, only the choice among entries is.
    bool found = false;
    BigInt factor;
    for (int tries = 0; tries < kScaleTries && !found; ++tries) {
      if (!BN_rand_range(factor.get(), n)) return nullptr;
      found = !BN_is_zero(factor.get());
      for (int j = 0; j < kEntries && found; ++j) {
        if (!BN_mod_mul(scaled.get(), mont16[j].get(), factor.get(), n, ctx.get())) return nullptr;
        found = static_cast<size_t>(BN_num_bytes(scaled.get())) == t->width_;
      }
      if (!found) continue;
      for (int j = 0; j < kEntries; ++j) {
        auto* dst = reinterpret_cast<unsigned char*>(t->entries_.data()) + (static_cast<size_t>(w) * kEntries + j) * t->stride_;
        if (!BN_mod_mul(scaled.get(), mont16[j].get(), factor.get(), n, ctx.get()) ||
            BN_bn2lebinpad(scaled.get(), dst, static_cast<int>(t->width_)) < 0) {
          return nullptr;
        }
      }
      if (!BN_mod_mul(scaleProduct.get(), scaleProduct.get(), factor.get(), n, ctx.get())) return nullptr;
    }
    if (!found) return nullptr;
    // The next window's base: base^16.
    for (int s = 0; s < kWindowBits; ++s) {
      if (!BN_mod_sqr(base.get(), base.get(), n, ctx.get())) return nullptr;
    }
  }
  if (!BN_mod_inverse(t->unscale_.get(), scaleProduct.get(), n, ctx.get())) return nullptr;
  return t;
}

Error FixedBaseTable::Exp(BigInt& r, const BigInt& exp, BN_CTX* ctx) const {
  constexpr int kExpBytes = kMaxExponentBits / 8;
  unsigned char e[kExpBytes];
  // Constant time for a BIGNUM of any top (OpenSSL reads the whole
  // allocation and masks).
  if (BN_is_negative(exp.get()) || BN_bn2lebinpad(exp.get(), e, kExpBytes) != kExpBytes) {
    return Error("exponent too large for the table");
  }
  const size_t words = stride_ / 8;
  std::vector<uint64_t> sel(words);
  BigInt pick;
  BigInt acc;
  Error err;
  for (int w = 0; w < kWindows && !err; ++w) {
    const uint64_t nibble = (e[w / 2] >> (4 * (w & 1))) & 15;  // index w is public
    std::fill(sel.begin(), sel.end(), 0);
    for (int j = 0; j < kEntries; ++j) {
      const uint64_t mask = EqualMask(static_cast<uint64_t>(j), nibble);
      const unsigned char* src = Entry(w, j);
      for (size_t k = 0; k < words; ++k) {
        uint64_t v;
        std::memcpy(&v, src + 8 * k, 8);
        sel[k] |= v & mask;
      }
    }
    if (!BN_lebin2bn(reinterpret_cast<const unsigned char*>(sel.data()), static_cast<int>(width_), pick.get())) {
      err = OpenSSLError("fixed-base exponentiation");
    } else if (w == 0 ? !BN_copy(acc.get(), pick.get())
                      : !BN_mod_mul_montgomery(acc.get(), acc.get(), pick.get(), mont_, ctx)) {
      err = OpenSSLError("fixed-base exponentiation");
    }
  }
  OPENSSL_cleanse(e, sizeof e);
  OPENSSL_cleanse(sel.data(), sel.size() * sizeof(uint64_t));
  if (err) return err;
  if (!BN_mod_mul_montgomery(r.get(), acc.get(), unscale_.get(), mont_, ctx)) {
    return OpenSSLError("fixed-base exponentiation");
  }
  return {};
}

}  // namespace orvxia::srp
