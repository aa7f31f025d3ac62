// SRP-6a credentials: the table of SRP groups, the session record, the
// private value x derived from account, password and salt, and the verifier
// v = g^x mod N.
//
// The agent's one path: NewSRPClientWithSalt(&KnownGroups().at(
// RFC5054Group2048), k, uuid, password, salt), then Verifier(). The other
// steps (ephemeral values, the server side) are kept as far as that path
// runs through them.
//
// Threads: the group table is built once, on first use, and only read
// afterwards, so any thread may use it. A session belongs to one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>

#include "base/error.h"
#include "srp/bigint.h"
#include "srp/fixed_base.h"

namespace orvxia::srp {

// Keys of KnownGroups. Nothing is registered under 1 and 2.
inline constexpr int RFC5054Group1024 = 1;
inline constexpr int RFC5054Group1536 = 2;
inline constexpr int RFC5054Group2048 = 3;
inline constexpr int RFC5054Group3072 = 4;
inline constexpr int RFC5054Group4096 = 5;
inline constexpr int RFC5054Group6144 = 6;
inline constexpr int RFC5054Group8192 = 7;

// Smallest size in bytes of a fresh ephemeral private value.
inline constexpr int MinExponentSize = 32;

// The multiplier the agent passes for group 3: k = SHA-256(N | PAD(g)),
// the multiplier of RFC 5054 with SHA-256 in place of SHA-1. The digest's
// first hexadecimal digit is 0, hence 63 digits.
inline constexpr std::string_view RFC5054Group2048Multiplier =
    "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";

struct MontCtxFree {
  void operator()(BN_MONT_CTX* p) const { BN_MONT_CTX_free(p); }
};

// An SRP group (not the directory group of the same name).
struct Group {
  BigInt g;              // generator
  BigInt n;              // prime modulus N
  std::string Label;     // name of the group
  int ExponentSize = 0;  // bytes of a fresh ephemeral private value
  // Montgomery form of n, made once for the built-in groups and only read
  // afterwards (shared by the sessions of all threads). Null for a group made
  // by hand: the exponentiations then make their own.
  std::shared_ptr<BN_MONT_CTX> mont;
  // Precomputed powers of g for exponents of up to 256 bits (x and the
  // ephemeral values of group 3), made for the agent's group 3 only. Null
  // otherwise: the exponentiations then take the general path.
  std::shared_ptr<const FixedBaseTable> fixedBase;
};

// The built-in groups 3..7 (RFC 5054 Appendix A; from 3072 bits up these are
// also the MODP primes of RFC 3526).
const std::map<int, Group>& KnownGroups();

// Removes every blank, drops a leading "0x" and reads the rest as
// hexadecimal. Error: "invalid hexadecimal number" for anything else.
Result<BigInt> NumberFromString(std::string_view s);

// x = SHA-256(upper(salt | h)) mod N, where h is the lower-case hexadecimal
// form of SHA-256(account | ":" | password) without its leading zeros.
// Error: "group, account, password or salt is required" when the group is
// null or any text is empty.
Result<BigInt> generateX(const Group* group, std::string_view account, std::string_view password,
                         std::string_view salt);

// One SRP session (a client or a server side).
class SRP {
 public:
  // A blank session: every number 0, no group, not a server.
  SRP() = default;

  // v of a client session. Errors: "server may not produce a verifier", and
  // those of makeVerifier.
  Result<BigInt> Verifier();

  // The ephemeral public value: A of a client session, B of a server
  // session. A client session computes A here, on first request (see
  // newSRP).
  Result<BigInt> EphemeralPublic();

  bool IsServer() const { return isServer; }
  const BigInt& X() const { return x; }
  const BigInt& K() const { return k; }
  const BigInt& EphemeralPrivate() const { return ephemeralPrivate; }

  // Steps of a session, public so they can be driven one by one.

  // v = g^x mod N, stored and returned. Errors: "group not set", "we have
  // bad data", "x must be known to calculate v".
  Result<BigInt> makeVerifier();
  // Draws maxInt(ExponentSize, MinExponentSize) random bytes as the
  // ephemeral private value. Error: "Failed to get random bytes: %v".
  Error generateMySecret();
  // A = g^a mod N, drawing a first if it is 0. Errors: "group not set",
  // "only the client can make A".
  Result<BigInt> makeA();
  // B = (k*v + g^b) mod N, computing k and drawing b first if they are 0.
  // Errors: "group not set", "only the server can make B", "v must be known
  // before B can be calculated", "something is wrong if modulus is zero".
  Result<BigInt> makeB();
  // k = SHA-256(bytes(N) | bytes(g)), minimal big-endian bytes without
  // padding (unlike the multiplier the agent passes). Errors: "group not
  // set", "failed to write N to hasher: %v", "failed to write g to hasher: %v".
  Result<BigInt> makeLittleK();

 private:
  friend Result<SRP> newSRP(bool serverSide, const Group* group, const BigInt& xORv, const BigInt* k);

  const Group* group = nullptr;
  BigInt ephemeralPrivate;
  BigInt ephemeralPublicA;
  BigInt ephemeralPublicB;
  BigInt x;
  BigInt v;
  BigInt u;
  BigInt k;
  BigInt premasterKey;
  std::string key;
  bool isServer = false;
  bool badState = false;  // no step of this module sets it; kept for the protocol steps
  bool isServerProved = false;
  std::string m;
  std::string cProof;
};

// Makes a session. A client keeps `xORv` as x, a server as v. k is stored
// when given (non-null), otherwise makeLittleK computes it. The ephemeral
// private value is drawn here. A server computes B here; a client computes A
// only when first asked for it (EphemeralPublic or makeA), because the
// agent's path never reads A and the exponentiation would double the cost
// of each verifier. Errors: "group not set", and those of the steps.
Result<SRP> newSRP(bool serverSide, const Group* group, const BigInt& xORv, const BigInt* k);

// A client session whose x comes from generateX (its errors are returned as
// they are).
Result<SRP> NewSRPClientWithSalt(const Group* group, const BigInt& k, std::string_view account,
                                 std::string_view password, std::string_view salt);

}  // namespace orvxia::srp
