// An owned, unsigned big integer for the SRP computations (a thin value type
// over an OpenSSL BIGNUM). Its memory is wiped when released, because the
// values it holds (x, the ephemeral secrets) are derived from passwords.
// Not shareable between threads while one of them changes it.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvxia::srp {

class BigInt {
 public:
  BigInt();  // zero
  explicit BigInt(uint64_t value);
  BigInt(const BigInt& other);
  BigInt(BigInt&& other);  // leaves `other` zero
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();

  // Reads unsigned big-endian bytes.
  static BigInt FromBytes(std::string_view bytes);

  bool IsZero() const { return BN_is_zero(bn_); }
  int BitLength() const { return BN_num_bits(bn_); }
  // Minimal big-endian bytes (empty for zero).
  std::string Bytes() const;
  // Lower-case hexadecimal, two digits per byte of Bytes() ("" for zero).
  std::string Hex() const;

  friend bool operator==(const BigInt& a, const BigInt& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

  const BIGNUM* get() const { return bn_; }
  BIGNUM* get() { return bn_; }

 private:
  BIGNUM* bn_;
};

}  // namespace orvxia::srp
