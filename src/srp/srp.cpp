/*
 * Derives the private value x from account, password and salt, raises the group's g to it for the
 * verifier, and carries the client and server steps of a session. NewSRPClientWithSalt runs
 * generateX and then newSRP, which stores x or v, settles k, draws the ephemeral private value
 * and, for a server, computes B. Powers of g go through ModExp, which picks the group's fixed-base
 * table or OpenSSL's general routine. A session keeps only a pointer to its Group, so the group
 * must outlive it. Zero in a session number means "not set yet", and several steps test for it
 * before they compute or refuse.
 */
#include "srp/srp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <new>

#include "crypto/openssl_util.h"

namespace orvxia::srp {
namespace {

using crypto::OpenSSLError;

// The moduli as RFC 5054 Appendix A prints them.
constexpr std::string_view kPrime2048 =
    "0x"
    "AC6BDB41 324A9A9B F166DE5E 1389582F AF72B665 1987EE07 FC319294 3DB56050 "
    "A37329CB B4A099ED 8193E075 7767A13D D52312AB 4B03310D CD7F48A9 DA04FD50 "
    "E8083969 EDB767B0 CF609517 9A163AB3 661A05FB D5FAAAE8 2918A996 2F0B93B8 "
    "55F97993 EC975EEA A80D740A DBF4FF74 7359D041 D5C33EA7 1D281E44 6B14773B "
    "CA97B43A 23FB8016 76BD207A 436C6481 F1D2B907 8717461A 5B9D32E6 88F87748 "
    "544523B5 24B0D57D 5EA77A27 75D2ECFA 032CFBDB F52FB378 61602790 04E57AE6 "
    "AF874E73 03CE5329 9CCC041C 7BC308D8 2A5698F3 A8D0C382 71AE35F8 E9DBFBB6 "
    "94B5C803 D89F7AE4 35DE236D 525F5475 9B65E372 FCD68EF2 0FA7111F 9E4AFF73";

constexpr std::string_view kPrime3072 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A93AD2CA FFFFFFFF FFFFFFFF";

// Starts with the same eleven rows as kPrime3072 but is no extension of it: the two part inside
// the twelfth row. The larger primes branch off in the same way, so no text here can be built by
// appending to a shorter one.
constexpr std::string_view kPrime4096 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
    "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
    "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34063199 FFFFFFFF FFFFFFFF";

constexpr std::string_view kPrime6144 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
    "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
    "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34028492 36C3FAB4 D27C7026 "
    "C1D4DCB2 602646DE C9751E76 3DBA37BD F8FF9406 AD9E530E E5DB382F 413001AE "
    "B06A53ED 9027D831 179727B0 865A8918 DA3EDBEB CF9B14ED 44CE6CBA CED4BB1B "
    "DB7F1447 E6CC254B 33205151 2BD7AF42 6FB8F401 378CD2BF 5983CA01 C64B92EC "
    "F032EA15 D1721D03 F482D7CE 6E74FEF6 D55E702F 46980C82 B5A84031 900B1C9E "
    "59E7C97F BEC7E8F3 23A97A7E 36CC88BE 0F1D45B7 FF585AC5 4BD407B2 2B4154AA "
    "CC8F6D7E BF48E1D8 14CC5ED2 0F8037E0 A79715EE F29BE328 06A1D58B B7C5DA76 "
    "F550AA3D 8A1FBFF0 EB19CCB1 A313D55C DA56C9EC 2EF29632 387FE8D7 6E3C0468 "
    "043E8F66 3F4860EE 12BF2D5B 0B7474D6 E694F91E 6DCC4024 FFFFFFFF FFFFFFFF";

constexpr std::string_view kPrime8192 =
    "0x"
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
    "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
    "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
    "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
    "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
    "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
    "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
    "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34028492 36C3FAB4 D27C7026 "
    "C1D4DCB2 602646DE C9751E76 3DBA37BD F8FF9406 AD9E530E E5DB382F 413001AE "
    "B06A53ED 9027D831 179727B0 865A8918 DA3EDBEB CF9B14ED 44CE6CBA CED4BB1B "
    "DB7F1447 E6CC254B 33205151 2BD7AF42 6FB8F401 378CD2BF 5983CA01 C64B92EC "
    "F032EA15 D1721D03 F482D7CE 6E74FEF6 D55E702F 46980C82 B5A84031 900B1C9E "
    "59E7C97F BEC7E8F3 23A97A7E 36CC88BE 0F1D45B7 FF585AC5 4BD407B2 2B4154AA "
    "CC8F6D7E BF48E1D8 14CC5ED2 0F8037E0 A79715EE F29BE328 06A1D58B B7C5DA76 "
    "F550AA3D 8A1FBFF0 EB19CCB1 A313D55C DA56C9EC 2EF29632 387FE8D7 6E3C0468 "
    "043E8F66 3F4860EE 12BF2D5B 0B7474D6 E694F91E 6DBE1159 74A3926F 12FEE5E4 "
    "38777CB6 A932DF8C D8BEC4D0 73B931BA 3BC832B6 8D9DD300 741FA7BF 8AFC47ED "
    "2576F693 6BA42466 3AAB639C 5AE4F568 3423B474 2BF1C978 238F16CB E39D652D "
    "E3FDB8BE FC848AD9 22222E04 A4037C07 13EB57A8 1A23F0C7 3473FC64 6CEA306B "
    "4BCBC886 2F8385DD FA9D4B7F A2C087E8 79683303 ED5BDD3A 062B3CF5 B3A278A6 "
    "6D2A13F8 3F44F82D DF310EE0 74AB6A36 4597E899 A0255DC1 64F31CC5 0846851D "
    "F9AB4819 5DED7EA1 B1D510BD 7EE74D73 FAF36BC3 1ECFA268 359046F4 EB879F92 "
    "4009438B 481C6CD7 889A002E D5EE382B C9190DA6 FC026E47 9558E447 5677E9AA "
    "9E3050E2 765694DF C81F56E8 80B96E71 60C980DD 98EDD3DF FFFFFFFF FFFFFFFF";

// One BN_CTX per thread, kept for the thread's life: a sync cycle computes
// thousands of verifiers on one thread.
BN_CTX* ThreadCtx() {
  // A BN_CTX is scratch space that two threads must not use at once; one per thread spares the
  // callers a lock. The thread-local owns it, so the pointer must be neither freed nor passed to
  // another thread.
  thread_local crypto::BnCtx ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

// SHA-256, fetched once for the process (a fetched EVP_MD is immutable and
// may be used by all threads).
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Builds one built-in group or ends the process, so no caller sees a half-made one. The Montgomery
// context has to be filled before the table is made, because the table keeps a pointer to it; the
// shared_ptr leaves that context at one address when the Group is moved into the map.
Group MakeGroup(std::string_view prime, uint64_t g, std::string label, int exponentSize, bool withFixedBase) {
  Group group;
  auto n = NumberFromString(prime);
  if (!n.ok()) std::abort();  // the built-in texts are fixed; a typo must not pass silently
  group.n = std::move(n).value();
  group.g = BigInt(g);
  group.Label = std::move(label);
  group.ExponentSize = exponentSize;
  group.mont.reset(BN_MONT_CTX_new(), MontCtxFree());
  if (!group.mont || !BN_MONT_CTX_set(group.mont.get(), group.n.get(), ThreadCtx())) std::abort();
  if (withFixedBase) {
    group.fixedBase = FixedBaseTable::Make(group.g.get(), group.n.get(), group.mont.get());
    if (!group.fixedBase) std::abort();  // fixed inputs: a failure here is a fault, not a state
  }
  return group;
}

// r = base^exp mod N in constant time: every exponent here (x, a, b) is a
// secret. `exp` must not be negative. Powers of the group's own g take the
// precomputed table when the group has one; x (a SHA-256 digest) and the
// 32-byte ephemerals always fit it, so for them the choice is the same
// every time and tells nothing about the exponent.
Error ModExp(BigInt& r, const BigInt& base, BigInt& exp, const Group& group) {
  // The flag is set on the caller's own number, which is why `exp` is not const.
  BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
  // The table is chosen by the address of `base`, not its value: a copy of g takes the general
  // path and gets the same result. The width test keeps out exponents that the table would refuse,
  // such as one of 257 bits.
  if (group.fixedBase && &base == &group.g && BN_num_bits(exp.get()) <= FixedBaseTable::kMaxExponentBits) {
    return group.fixedBase->Exp(r, exp, ThreadCtx());
  }
  // A null context, as in a group made by hand, is allowed: OpenSSL then makes one for this call.
  // The modulus must be odd.
  if (!BN_mod_exp_mont_consttime(r.get(), base.get(), exp.get(), group.n.get(), ThreadCtx(), group.mont.get())) {
    return OpenSSLError("modular exponentiation");
  }
  return {};
}

// SHA-256 over the concatenated pieces.
struct Digest {
  std::array<unsigned char, 32> bytes{};
  // Runs on the error returns too, which matters because generateX keeps password-derived digests
  // in this type.
  ~Digest() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Feeds the pieces to one hash with nothing between them, so {"ab", "c"} and {"a", "bc"} give the
// same digest; a caller that needs a separator passes it as a piece. After an error `out` must not
// be used.
Error Sha256Of(std::initializer_list<std::string_view> pieces, Digest& out) {
  crypto::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr)) return OpenSSLError("SHA-256");
  for (std::string_view p : pieces) {
    if (!EVP_DigestUpdate(ctx.get(), p.data(), p.size())) return OpenSSLError("SHA-256");
  }
  unsigned int len = 0;
  // Writes 32 bytes, exactly the size of `out.bytes`; a longer digest in Sha256() would need a
  // larger array.
  if (!EVP_DigestFinal_ex(ctx.get(), out.bytes.data(), &len)) return OpenSSLError("SHA-256");
  return {};
}

}  // namespace

// The first call parses all five primes and builds the table of group 3, while other threads that
// arrive wait for it. Nothing is added afterwards and map nodes do not move, so a pointer to a
// group stays valid until static destruction at exit.
const std::map<int, Group>& KnownGroups() {
  static const std::map<int, Group> groups = [] {
    std::map<int, Group> m;
    // The number before the flag is ExponentSize. generateMySecret raises 27 to 32 bytes, which is
    // 256 bits and just fits the table; the 38 of group 5 stays 38, or 304 bits, which would not
    // fit.
    m.emplace(RFC5054Group2048, MakeGroup(kPrime2048, 2, "5054A2048", 27, true));
    m.emplace(RFC5054Group3072, MakeGroup(kPrime3072, 5, "5054A3072", 32, false));
    m.emplace(RFC5054Group4096, MakeGroup(kPrime4096, 5, "5054A4096", 38, false));
    m.emplace(RFC5054Group6144, MakeGroup(kPrime6144, 5, "5054A6144", 43, false));
    m.emplace(RFC5054Group8192, MakeGroup(kPrime8192, 19, "5054A8192", 48, false));
    return m;
  }();
  return groups;
}

// Blanks go first, so the prefix test works on the joined text: "0x 1F 40" becomes "1F40", which
// is 8000. Only a lower-case prefix is dropped; "0X1F" fails on its X, and a text with no digits
// left is an error.
Result<BigInt> NumberFromString(std::string_view s) {
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    // The cast is needed because isspace is undefined for negative values, which a plain char
    // above 0x7F can have.
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  std::string_view hex = digits;
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  // Checked here because BN_hex2bn itself would accept a leading minus sign and stop at the first
  // character that is no digit.
  if (hex.empty() || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return Error("invalid hexadecimal number");
  }
  BigInt out;
  BIGNUM* bn = out.get();
  const std::string text(hex);
  // BN_hex2bn fills the number `bn` already points to, so `out` keeps ownership. It returns the
  // count of characters read, and a count short of the whole text is a failure.
  if (BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) return OpenSSLError("read hexadecimal number");
  return out;
}

// Account and password are hashed byte for byte; only the salt is changed to capitals. A different
// separator, letter case or treatment of zeros gives another x, and so a verifier that no longer
// matches those made before.
Result<BigInt> generateX(const Group* group, std::string_view account, std::string_view password,
                         std::string_view salt) {
  if (!group || account.empty() || password.empty() || salt.empty()) {
    return Error("group, account, password or salt is required");
  }
  Digest inner;
  if (auto err = Sha256Of({account, ":", password}, inner); err) return err;

  // t = upper(salt | hex(inner) without leading zeros). Hexadecimal digits
  // are written as capitals directly.
  static constexpr char kUpperDigits[] = "0123456789ABCDEF";
  crypto::SecureString t;
  // A 32-byte digest gives at most 64 digits, so `t` does not reallocate while it is filled.
  t.reserve(salt.size() + 64);
  for (char c : salt) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool leading = true;
  for (unsigned char byte : inner.bytes) {
    // High nibble first, to get the usual hexadecimal order. Zeros are skipped only up to the
    // first other digit: the bytes 00 0A 05 add "A05", keeping the zero in the middle.
    for (unsigned char nibble : {static_cast<unsigned char>(byte >> 4), static_cast<unsigned char>(byte & 15)}) {
      if (leading && nibble == 0) continue;
      leading = false;
      t += kUpperDigits[nibble];
    }
  }
  Digest outer;
  if (auto err = Sha256Of({t}, outer); err) return err;

  BigInt x = BigInt::FromBytes({reinterpret_cast<const char*>(outer.bytes.data()), outer.bytes.size()});
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // Brings x into 0..N-1. For the built-in groups this changes nothing, since x has at most 256
  // bits and N at least 2048; it counts for a group made by hand with a small n.
  if (!BN_nnmod(x.get(), x.get(), group->n.get(), ThreadCtx())) return OpenSSLError("reduce x");
  return x;
}

// Passes the group's own g, so that group 3 gets its table. A zero x is refused as unset; it would
// otherwise yield v = 1. Each call repeats the exponentiation and overwrites v.
Result<BigInt> SRP::makeVerifier() {
  if (!group) return Error("group not set");
  if (badState) return Error("we have bad data");
  if (x.IsZero()) return Error("x must be known to calculate v");
  if (auto err = ModExp(v, group->g, x, *group); err) return err;
  return v;
}

// The role is tested first, so a server session gets this error even though it holds a v.
Result<BigInt> SRP::Verifier() {
  if (isServer) return Error("server may not produce a verifier");
  return makeVerifier();
}

// Replaces the private value even if one is set. An A or B computed from the old one stays as it
// was, so makeA or makeB must run again after a separate call.
Error SRP::generateMySecret() {
  if (!group) return Error("group not set");
  const int size = std::max(group->ExponentSize, MinExponentSize);
  crypto::SecureString bytes(static_cast<size_t>(size), '\0');
  // RAND_bytes reports failure as 0 or -1, hence the comparison with 1. The old private value is
  // kept in that case.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), size) != 1) {
    return Errorf("Failed to get random bytes: %v", OpenSSLError("random source"));
  }
  ephemeralPrivate = BigInt::FromBytes(bytes);
  return {};
}

// Reuses a private value already drawn, as newSRP does, so repeated calls give the same A but pay
// for the exponentiation each time.
Result<BigInt> SRP::makeA() {
  if (!group) return Error("group not set");
  if (isServer) return Error("only the client can make A");
  if (ephemeralPrivate.IsZero()) {
    if (auto err = generateMySecret(); err) return err;
  }
  if (auto err = ModExp(ephemeralPublicA, group->g, ephemeralPrivate, *group); err) return err;
  return ephemeralPublicA;
}

// With small numbers N = 23, g = 5, k = 3, v = 10 and b = 6: k*v is 30 mod 23 = 7, g^b is 5^6 mod
// 23 = 8, and B is 15. A k that is already set is kept, so a multiplier given to newSRP is the one
// used.
Result<BigInt> SRP::makeB() {
  if (!group) return Error("group not set");
  if (!isServer) return Error("only the server can make B");
  if (v.IsZero()) return Error("v must be known before B can be calculated");
  if (group->n.IsZero()) return Error("something is wrong if modulus is zero");
  if (k.IsZero()) {
    if (auto r = makeLittleK(); !r.ok()) return r.error();
  }
  if (ephemeralPrivate.IsZero()) {
    if (auto err = generateMySecret(); err) return err;
  }
  BigInt gb;
  if (auto err = ModExp(gb, group->g, ephemeralPrivate, *group); err) return err;
  BigInt kv;
  BN_CTX* ctx = ThreadCtx();
  if (!BN_mod_mul(kv.get(), k.get(), v.get(), group->n.get(), ctx) ||
      !BN_mod_add(ephemeralPublicB.get(), kv.get(), gb.get(), group->n.get(), ctx)) {
    return OpenSSLError("compute B");
  }
  return ephemeralPublicB;
}

// For group 3 the hash covers 256 bytes of N and the single byte 02 of g. Overwrites any k the
// session already has.
Result<BigInt> SRP::makeLittleK() {
  if (!group) return Error("group not set");
  crypto::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr)) return OpenSSLError("SHA-256");
  const std::string n = group->n.Bytes();
  if (!EVP_DigestUpdate(ctx.get(), n.data(), n.size())) {
    return Errorf("failed to write N to hasher: %v", OpenSSLError("SHA-256"));
  }
  const std::string g = group->g.Bytes();
  if (!EVP_DigestUpdate(ctx.get(), g.data(), g.size())) {
    return Errorf("failed to write g to hasher: %v", OpenSSLError("SHA-256"));
  }
  // Not wiped like Digest, since it depends only on the public N and g.
  unsigned char digest[32];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), digest, &len)) return OpenSSLError("SHA-256");
  k = BigInt::FromBytes({reinterpret_cast<const char*>(digest), len});
  return k;
}

// A server's B is returned as stored, so it is 0 unless makeB has run, which newSRP sees to. A
// client's A is computed once and then served from the session.
Result<BigInt> SRP::EphemeralPublic() {
  if (isServer) return ephemeralPublicB;
  if (ephemeralPublicA.IsZero()) return makeA();
  return ephemeralPublicA;
}

// The steps depend on each other: k and the private value must be in place before makeB uses them.
// A zero v fails here through makeB, while a zero x is accepted and only refused later by
// makeVerifier.
Result<SRP> newSRP(bool serverSide, const Group* group, const BigInt& xORv, const BigInt* k) {
  if (!group) return Error("group not set");
  SRP s;
  s.group = group;
  s.isServer = serverSide;
  if (serverSide) {
    s.v = xORv;
  } else {
    s.x = xORv;
  }
  if (k) {
    s.k = *k;
  } else if (auto r = s.makeLittleK(); !r.ok()) {
    return r.error();
  }
  if (auto err = s.generateMySecret(); err) return err;
  if (serverSide) {
    if (auto r = s.makeB(); !r.ok()) return r.error();
  }
  return s;
}

// A null group or empty text is caught by generateX before a session exists. The session receives
// x but not the password, and passing &k keeps newSRP from computing its own multiplier.
Result<SRP> NewSRPClientWithSalt(const Group* group, const BigInt& k, std::string_view account,
                                 std::string_view password, std::string_view salt) {
  auto x = generateX(group, account, password, salt);
  if (!x.ok()) return x.error();
  return newSRP(false, group, *x, &k);
}

}  // namespace orvxia::srp
