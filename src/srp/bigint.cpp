/*
 * Ties one OpenSSL BIGNUM to each value's lifetime and converts it to and from bytes and hex. A
 * failed allocation throws std::bad_alloc, so bn_ is never null in a constructed object and the
 * methods use it unchecked.
 */
#include "srp/bigint.h"

#include <openssl/crypto.h>

#include <new>
#include <utility>

namespace orvxia::srp {
namespace {

BIGNUM* NewOrThrow() {
  BIGNUM* bn = BN_new();
  if (!bn) throw std::bad_alloc();
  return bn;
}

}  // namespace

BigInt::BigInt() : bn_(NewOrThrow()) {}

BigInt::BigInt(uint64_t value) : bn_(NewOrThrow()) {
  // Filling from the last byte up gives big-endian order on any host: 258 ends in the bytes 1, 2.
  unsigned char be[8];
  for (int i = 7; i >= 0; --i, value >>= 8) be[i] = static_cast<unsigned char>(value & 0xff);
  if (!BN_bin2bn(be, sizeof be, bn_)) throw std::bad_alloc();
}

BigInt::BigInt(const BigInt& other) : bn_(BN_dup(other.bn_)) {
  if (!bn_) throw std::bad_alloc();
}

// The moved-from value is left a valid zero.
BigInt::BigInt(BigInt&& other) : bn_(NewOrThrow()) { std::swap(bn_, other.bn_); }

BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other && !BN_copy(bn_, other.bn_)) throw std::bad_alloc();
  return *this;
}

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  // Swapping cannot fail; the old value passes to other and is wiped when that is destroyed.
  std::swap(bn_, other.bn_);
  return *this;
}

BigInt::~BigInt() { BN_clear_free(bn_); }

BigInt BigInt::FromBytes(std::string_view bytes) {
  BigInt out;
  if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), out.bn_)) {
    throw std::bad_alloc();
  }
  return out;
}

std::string BigInt::Bytes() const {
  std::string out(static_cast<size_t>(BN_num_bytes(bn_)), '\0');
  BN_bn2bin(bn_, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string BigInt::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = Bytes();
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 10 becomes "0a" and keeps its leading zero.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace orvxia::srp
