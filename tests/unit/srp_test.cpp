/*
 * Checks the SRP group table, the number type, the derivation of x, the verifier and the session
 * steps against values obtained a second way: through OpenSSL calls in the small helpers, from
 * OpenSSL's own primes, or from a Python helper process. The usual path builds a client session
 * from the 2048-bit group, the fixed multiplier, account, password and salt, then compares its x
 * or v with the recomputed value. Groups live in one shared table that the tests only read, and
 * the thread test leans on that. A session needs a group before it can take a step; a client then
 * makes A and a server makes B.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "crypto_python.h"
#include "srp/srp.h"

namespace orvxia::srp {
namespace {

// Points into the table itself, so sessions built from it share one Montgomery context and one
// fixed-base table. at() throws for an absent key, which fails the test instead of passing a null
// group on.
const Group* G3() { return &KnownGroups().at(RFC5054Group2048); }

BigInt AgentK() { return NumberFromString(RFC5054Group2048Multiplier).value(); }

// Returns the 32 raw digest bytes, not hexadecimal. They may include zero bytes, so the string is
// built with its length and must not be treated as a C string.
std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading bytes as unsigned keeps both indexes within 0 to 15; a signed 0xff would shift to -1
  // and index before the array. Each byte gives two digits, so 0x0a becomes "0a" and leading zeros
  // survive.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The reference power for the checks below. It goes through OpenSSL's general entry point, so it
// shares no code with the precomputed tables it is compared with.
BigInt ModExp(const BigInt& base, const BigInt& exp, const BigInt& n) {
  BigInt r;
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(r.get(), base.get(), exp.get(), n.get(), ctx), 1);
  BN_CTX_free(ctx);
  return r;
}

// x as the derivation reads, built here step by step from its parts.
BigInt ExpectedX(std::string_view account, std::string_view password, std::string_view salt) {
  // Account and password enter the inner digest in their given case. The upper-casing further down
  // comes too late to touch them.
  std::string h = Hex(Sha256(std::string(account) + ":" + std::string(password)));
  // Drops single digits, not whole bytes: "0a3f" becomes "a3f", which leaves an odd count. If all
  // digits were zero, the search would return npos and erase the whole text.
  h.erase(0, h.find_first_not_of('0'));
  std::string t = std::string(salt) + h;
  // Salt and stripped digest are folded together, so salt "00ab" followed by "a3f" is hashed as
  // "00ABA3F". The salt's own leading zeros stay. The inner cast keeps toupper's argument in its
  // allowed range.
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  BigInt x = BigInt::FromBytes(Sha256(t));
  BN_CTX* ctx = BN_CTX_new();
  // A 256-bit digest is already below the 2048-bit N, so this reduction leaves x unchanged for
  // this group.
  EXPECT_EQ(BN_nnmod(x.get(), x.get(), G3()->n.get(), ctx), 1);
  BN_CTX_free(ctx);
  return x;
}

// Takes the full client path from the inputs to v. A failure is recorded and zero is returned, so
// a caller's comparison can still run without touching an absent value.
BigInt VerifierOf(std::string_view account, std::string_view password, std::string_view salt) {
  auto session = NewSRPClientWithSalt(G3(), AgentK(), account, password, salt);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(session.ok()) << session.error().text();
  if (!session.ok()) return BigInt();
  auto v = session->Verifier();
  EXPECT_TRUE(v.ok()) << v.error().text();
  return v.ok() ? *v : BigInt();
}

// An account whose inner digest SHA-256(account ":" password) begins with
// `zeros` hexadecimal zeros (searched, so the case is real, not assumed).
std::string AccountWithLeadingZeros(const std::string& password, size_t zeros) {
  // Has no upper limit, but ends quickly for small counts. Exactly one leading zero has a chance
  // of 15 in 256, about 17 tries; exactly two has 15 in 4096, about 273. The same password gives
  // the same account on each run.
  for (int i = 0;; ++i) {
    const std::string account = "user-" + std::to_string(i);
    const std::string h = Hex(Sha256(account + ":" + password));
    if (h.find_first_not_of('0') == zeros) return account;
  }
}

TEST(SrpGroups, TableHoldsGroupsThreeToSeven) {
  struct Case {
    int key;
    const char* label;
    uint64_t g;
    int exponentSize;
    int bits;
  };
  const Case cases[] = {
      {RFC5054Group2048, "5054A2048", 2, 27, 2048}, {RFC5054Group3072, "5054A3072", 5, 32, 3072},
      {RFC5054Group4096, "5054A4096", 5, 38, 4096}, {RFC5054Group6144, "5054A6144", 5, 43, 6144},
      {RFC5054Group8192, "5054A8192", 19, 48, 8192},
  };
  // The size, together with one successful lookup per case, rules out further entries. The
  // 1024-bit and 1536-bit keys exist as constants but must stay out of the table.
  EXPECT_EQ(KnownGroups().size(), 5u);
  EXPECT_EQ(KnownGroups().count(RFC5054Group1024), 0u);
  EXPECT_EQ(KnownGroups().count(RFC5054Group1536), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stops the test here when a key is absent, because at() on the next line would throw.
    ASSERT_EQ(KnownGroups().count(c.key), 1u);
    const Group& group = KnownGroups().at(c.key);
    EXPECT_EQ(group.Label, c.label);
    EXPECT_EQ(group.g, BigInt(c.g));
    EXPECT_EQ(group.ExponentSize, c.exponentSize);
    EXPECT_EQ(group.n.BitLength(), c.bits);
    EXPECT_NE(group.mont, nullptr);
  }
}

// From 3072 bits up, the moduli are the MODP primes of RFC 3526, which
// OpenSSL ships as its own constants.
TEST(SrpGroups, LargeModuliAreTheRfc3526Primes) {
  struct Case {
    int key;
    BIGNUM* (*reference)(BIGNUM*);
  };
  const Case cases[] = {
      {RFC5054Group3072, BN_get_rfc3526_prime_3072},
      {RFC5054Group4096, BN_get_rfc3526_prime_4096},
      {RFC5054Group6144, BN_get_rfc3526_prime_6144},
      {RFC5054Group8192, BN_get_rfc3526_prime_8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Called with null, these OpenSSL functions allocate a new number that the caller owns, hence
    // the BN_free below.
    BIGNUM* ref = c.reference(nullptr);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(BN_cmp(KnownGroups().at(c.key).n.get(), ref), 0);
    BN_free(ref);
  }
}

// The 2048-bit modulus of RFC 5054 is a safe prime: N and (N-1)/2 are prime.
TEST(SrpGroups, Group2048ModulusIsASafePrime) {
  const BigInt& n = G3()->n;
  BN_CTX* ctx = BN_CTX_new();
  // The result is compared with 1 because BN_check_prime has three outcomes: 1 for prime, 0 for
  // composite and -1 for an error. A plain truth test would let the error pass.
  EXPECT_EQ(BN_check_prime(n.get(), ctx, nullptr), 1);
  // Works on a copy, since the modulus belongs to the shared table. N is odd, so shifting right by
  // one bit gives (N-1)/2 exactly, as 23 >> 1 gives 11.
  BigInt q = n;
  ASSERT_EQ(BN_rshift1(q.get(), q.get()), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
  BN_CTX_free(ctx);
}

// Every modulus and generator equals the RFC 5054 table that OpenSSL keeps
// for its SRP code (a table of its own, read here by the Python helper).
TEST(SrpGroups, GroupsEqualOpenSSLsSrpTable) {
  const auto run = orvxia::testing::RunCrossCheck({"srp-groups"});
  ASSERT_TRUE(run.ok()) << run.out;
  const auto table = nlohmann::json::parse(run.out);
  const std::pair<int, const char*> cases[] = {{RFC5054Group2048, "2048"}, {RFC5054Group3072, "3072"},
                                               {RFC5054Group4096, "4096"}, {RFC5054Group6144, "6144"},
                                               {RFC5054Group8192, "8192"}};
  for (const auto& [key, bits] : cases) {
    SCOPED_TRACE(bits);
    const Group& group = KnownGroups().at(key);
    // N is compared as text, so the helper has to print it the way Hex() does: lower case, two
    // digits per byte, no leading zero bytes. g arrives as a JSON number.
    EXPECT_EQ(group.n.Hex(), table[bits]["N"].get<std::string>());
    EXPECT_EQ(group.g, BigInt(table[bits]["g"].get<uint64_t>()));
  }
}

TEST(SrpGroups, AgentMultiplierIsSha256OfNAndPaddedG) {
  const std::string n = G3()->n.Bytes();
  ASSERT_EQ(n.size(), 256u);
  // g is widened to the length of N: 255 zero bytes followed by 2. The hash therefore covers 512
  // bytes, where an unpadded g would make it 257 and give a different multiplier.
  std::string paddedG(n.size(), '\0');
  paddedG.back() = 2;
  const std::string digest = Sha256(n + paddedG);
  EXPECT_EQ(AgentK(), BigInt::FromBytes(digest));
  // The digest's first hexadecimal digit is 0, so the constant has 63.
  EXPECT_EQ(RFC5054Group2048Multiplier.size(), 63u);
  EXPECT_EQ(Hex(digest), "0" + std::string(RFC5054Group2048Multiplier));
}

// A null error marks input that must parse; want is not looked at in the other cases. White space
// is ignored even between digits, so " 0x1 2\n34\t56 " reads as 0x123456. At most one prefix is
// taken off, which leaves the second x of "0x0xff" as an invalid digit.
TEST(SrpNumbers, NumberFromString) {
  struct Case {
    const char* name;
    std::string_view text;
    uint64_t want;
    const char* error;
  };
  const Case cases[] = {
      {"prefixed", "0xff", 255, nullptr},
      {"no prefix", "ff", 255, nullptr},
      {"capitals", "0xAB CD", 0xabcd, nullptr},
      {"blanks and line breaks everywhere", " 0x1 2\n34\t56 ", 0x123456, nullptr},
      {"leading zeros", "0x0000000000000000000001", 1, nullptr},
      {"empty", "", 0, "invalid hexadecimal number"},
      {"prefix only", "0x", 0, "invalid hexadecimal number"},
      {"not hexadecimal", "0xfg", 0, "invalid hexadecimal number"},
      {"sign", "-ff", 0, "invalid hexadecimal number"},
      {"prefix twice", "0x0xff", 0, "invalid hexadecimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NumberFromString(c.text);
    if (c.error) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text(), c.error);
    } else {
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(*n, BigInt(c.want));
    }
  }
}

// Zero has no bytes at all, so it prints as an empty string and not as "00". Other values use
// whole bytes, which is why 0x0102 keeps its first 0.
TEST(SrpNumbers, BytesAndHexAreMinimalBigEndian) {
  EXPECT_EQ(BigInt().Bytes(), "");
  EXPECT_EQ(BigInt().Hex(), "");
  EXPECT_EQ(BigInt(0x0102).Hex(), "0102");
  // The length of 4 is needed: the literal starts with a zero byte and would otherwise make an
  // empty string.
  EXPECT_EQ(BigInt::FromBytes(std::string("\0\0\x0a\xff", 4)).Hex(), "0aff");
  BigInt moved(7);
  BigInt target(std::move(moved));
  EXPECT_EQ(target, BigInt(7));
  EXPECT_TRUE(moved.IsZero());  // NOLINT: the moved-from value is a defined zero
}

// One part is missing in each case, so no check can hide behind another. generateX and the client
// constructor are both tried because both must refuse with the same text before a session exists.
TEST(SrpX, MissingInputsAreRejected) {
  struct Case {
    const char* name;
    const Group* group;
    std::string_view account, password, salt;
  };
  const Case cases[] = {
      {"no group", nullptr, "a", "p", "s"},
      {"no account", G3(), "", "p", "s"},
      {"no password", G3(), "a", "", "s"},
      {"no salt", G3(), "a", "p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = generateX(c.group, c.account, c.password, c.salt);
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.error().text(), "group, account, password or salt is required");
    auto session = NewSRPClientWithSalt(c.group, AgentK(), c.account, c.password, c.salt);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().text(), "group, account, password or salt is required");
  }
}

TEST(SrpX, LeadingZerosOfTheInnerDigestAreDropped) {
  const std::string salt = "00c0ffee";
  // Zero is the plain case, one leaves an odd number of digits, and two removes a full byte. Code
  // that stripped zeros by byte would pass the last case and fail the middle one.
  for (size_t zeros : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(zeros);
    const std::string account = AccountWithLeadingZeros("{SSHA}secret", zeros);
    auto x = generateX(G3(), account, "{SSHA}secret", salt);
    ASSERT_TRUE(x.ok()) << x.error().text();
    EXPECT_EQ(*x, ExpectedX(account, "{SSHA}secret", salt));
    if (zeros > 0) {
      // With the zeros kept the value would differ.
      std::string t = salt + Hex(Sha256(account + ":{SSHA}secret"));
      for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_NE(*x, BigInt::FromBytes(Sha256(t)));
    }
  }
}

// The salt is upper-cased before the outer hash, so its three spellings give the same bytes.
// Account and password are by then hidden inside the inner digest, where a change of case has
// already changed the result.
TEST(SrpX, SaltLetterCaseDoesNotMatter) {
  const char* salts[] = {"abcdef0123456789", "ABCDEF0123456789", "aBcDeF0123456789"};
  const BigInt x0 = generateX(G3(), "uuid-1", "pw", salts[0]).value();
  const BigInt v0 = VerifierOf("uuid-1", "pw", salts[0]);
  for (const char* salt : salts) {
    SCOPED_TRACE(salt);
    EXPECT_EQ(generateX(G3(), "uuid-1", "pw", salt).value(), x0);
    EXPECT_EQ(VerifierOf("uuid-1", "pw", salt), v0);
  }
  // ... but the account's and password's case do.
  EXPECT_NE(generateX(G3(), "UUID-1", "pw", salts[0]).value(), x0);
  EXPECT_NE(generateX(G3(), "uuid-1", "PW", salts[0]).value(), x0);
}

// x is compared first, and v is then recomputed from the session's own x. A failure in the second
// check alone therefore points to the exponentiation and not to the derivation.
TEST(SrpVerifier, IsGToTheXModN) {
  auto session = NewSRPClientWithSalt(G3(), AgentK(), "uuid-2", "{CRYPT}$6$salt$hash", "0123abcd");
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_EQ(session->K(), AgentK());  // stored, but not part of x or v
  EXPECT_EQ(session->X(), ExpectedX("uuid-2", "{CRYPT}$6$salt$hash", "0123abcd"));
  auto v = session->Verifier();
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, ModExp(G3()->g, session->X(), G3()->n));
  // Another multiplier does not change v.
  const BigInt otherK(12345);
  auto other = NewSRPClientWithSalt(G3(), otherK, "uuid-2", "{CRYPT}$6$salt$hash", "0123abcd");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Verifier().value(), *v);
}

// x and v depend only on the inputs, so a stored verifier can be reproduced later. The private
// ephemeral is drawn at random for each session and must differ even when everything else is
// equal.
TEST(SrpVerifier, SameInputsSameVerifierDifferentEphemerals) {
  auto a = NewSRPClientWithSalt(G3(), AgentK(), "uuid-3", "pw", "salt");
  auto b = NewSRPClientWithSalt(G3(), AgentK(), "uuid-3", "pw", "salt");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Verifier().value(), b->Verifier().value());
  EXPECT_FALSE(a->EphemeralPrivate().IsZero());
  EXPECT_NE(a->EphemeralPrivate(), b->EphemeralPrivate());
}

TEST(SrpVerifier, ThreadsShareTheGroupTable) {
  std::vector<BigInt> expected;
  // Worked out on one thread before the others start, and only read after that.
  for (int i = 0; i < 8; ++i) expected.push_back(VerifierOf("uuid-" + std::to_string(i), "pw", "salt"));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are running. Each thread
    // writes only its own slot of mismatches, so no lock is needed, and the totals are read only
    // after the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 8; ++i) {
          auto s = NewSRPClientWithSalt(G3(), AgentK(), "uuid-" + std::to_string(i), "pw", "salt");
          if (!s.ok() || !(s->Verifier().value() == expected[i])) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// The first argument of newSRP selects the server. The third is v for a server and x for a client,
// and zero counts as not given. A missing x shows up only when the verifier is asked for, but a
// missing v already fails newSRP, because B is worked out while a server session is being built.
TEST(SrpSession, StepErrors) {
  const BigInt one(1);
  struct Case {
    const char* name;
    std::function<Error()> run;
    const char* want;
  };
  // Brings results of different types down to one Error. Success becomes an empty Error, which
  // then fails the ASSERT_TRUE in the loop, so a step that wrongly succeeds is caught.
  auto errorOf = [](auto result) { return result.ok() ? Error() : result.error(); };
  const Case cases[] = {
      {"verifier of a server", [&] { return errorOf(newSRP(true, G3(), one, nullptr)->Verifier()); },
       "server may not produce a verifier"},
      {"verifier without x", [&] { return errorOf(newSRP(false, G3(), BigInt(), &one)->Verifier()); },
       "x must be known to calculate v"},
      {"blank session verifier", [&] { return errorOf(SRP().makeVerifier()); }, "group not set"},
      {"blank session A", [&] { return errorOf(SRP().makeA()); }, "group not set"},
      {"blank session B", [&] { return errorOf(SRP().makeB()); }, "group not set"},
      {"blank session k", [&] { return errorOf(SRP().makeLittleK()); }, "group not set"},
      {"blank session secret", [&] { return SRP().generateMySecret(); }, "group not set"},
      {"session without group", [&] { return errorOf(newSRP(false, nullptr, one, &one)); }, "group not set"},
      {"server makes A", [&] { return errorOf(newSRP(true, G3(), one, nullptr)->makeA()); },
       "only the client can make A"},
      {"client makes B", [&] { return errorOf(newSRP(false, G3(), one, &one)->makeB()); },
       "only the server can make B"},
      {"server without v", [&] { return errorOf(newSRP(true, G3(), BigInt(), nullptr)); },
       "v must be known before B can be calculated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(SrpSession, ZeroModulusIsRefusedForB) {
  // n keeps its default of zero while the other inputs, v included, are filled in. The earlier
  // checks for a group and for v therefore pass, and the modulus is what gets refused.
  Group broken;
  broken.g = BigInt(2);
  broken.Label = "broken";
  broken.ExponentSize = 32;
  auto s = newSRP(true, &broken, BigInt(1), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "something is wrong if modulus is zero");
}

TEST(SrpSession, ClientComputesAOnRequest) {
  const BigInt k = AgentK();
  auto s = newSRP(false, G3(), BigInt(5), &k);
  ASSERT_TRUE(s.ok());
  const BigInt a = s->EphemeralPrivate();
  // maxInt(27, MinExponentSize) = 32 random bytes.
  EXPECT_LE(a.BitLength(), 256);
  // Random bytes may begin with zero bits, so an exact length cannot be expected. A value of 192
  // bits or fewer has a chance of about 1 in 2^64.
  EXPECT_GT(a.BitLength(), 256 - 64);
  auto A = s->EphemeralPublic();
  ASSERT_TRUE(A.ok()) << A.error().text();
  EXPECT_EQ(*A, ModExp(G3()->g, a, G3()->n));
  // Asking again, or calling makeA() directly, must give the same A. The private value was drawn
  // once and must not be replaced between calls, or A would no longer match it.
  EXPECT_EQ(s->EphemeralPublic().value(), *A);
  EXPECT_EQ(s->makeA().value(), *A);
}

TEST(SrpSession, ServerMakesBWithItsOwnMultiplier) {
  const Group& g8192 = KnownGroups().at(RFC5054Group8192);
  // The two groups fall on either side of the minimum exponent size. The 2048-bit group lists 27
  // bytes and is raised to 32, so b has up to 256 bits; the 8192-bit group keeps its 48 bytes, up
  // to 384 bits.
  for (const Group* group : {G3(), &g8192}) {
    SCOPED_TRACE(group->Label);
    const BigInt v(0xabcdef);
    auto s = newSRP(true, group, v, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // k = SHA-256(N | g) without padding.
    const BigInt k = BigInt::FromBytes(Sha256(group->n.Bytes() + group->g.Bytes()));
    EXPECT_EQ(s->K(), k);
    EXPECT_LE(s->EphemeralPrivate().BitLength(), 8 * std::max(group->ExponentSize, MinExponentSize));
    EXPECT_GT(s->EphemeralPrivate().BitLength(), 8 * std::max(group->ExponentSize, MinExponentSize) - 64);
    // Rebuilds B as (k*v + g^b) mod N from the session's own b, reducing both the product and the
    // sum.
    BigInt want;
    BN_CTX* ctx = BN_CTX_new();
    BigInt kv;
    ASSERT_EQ(BN_mod_mul(kv.get(), k.get(), v.get(), group->n.get(), ctx), 1);
    const BigInt gb = ModExp(group->g, s->EphemeralPrivate(), group->n);
    ASSERT_EQ(BN_mod_add(want.get(), kv.get(), gb.get(), group->n.get(), ctx), 1);
    BN_CTX_free(ctx);
    EXPECT_EQ(s->EphemeralPublic().value(), want);
  }
  // The agent's multiplier is not this one: it pads g.
  EXPECT_NE(newSRP(true, G3(), BigInt(1), nullptr)->K(), AgentK());
}

// The precomputed fixed-base exponentiation gives exactly what OpenSSL's
// constant-time exponentiation gives, over random exponents of every length
// up to the table's 256 bits and over the ones that stress the windows.
TEST(SrpFixedBase, EqualsOpenSSLsConstantTimeExponentiation) {
  ASSERT_NE(G3()->fixedBase, nullptr);  // the agent's group takes the table
  // Two tables built here besides: group 3's own once more, and one for a
  // 3072-bit group with g = 5 (another width and another generator).
  const Group& g3072 = KnownGroups().at(RFC5054Group3072);
  // Make reports failure with a null pointer, not an error text. The table is built from the
  // group's generator, modulus and Montgomery context, and those three have to belong together.
  auto table3072 = FixedBaseTable::Make(g3072.g.get(), g3072.n.get(), g3072.mont.get());
  ASSERT_NE(table3072, nullptr);
  struct Subject {
    const Group* group;
    const FixedBaseTable* table;
  };
  const Subject subjects[] = {{G3(), G3()->fixedBase.get()}, {&g3072, table3072.get()}};

  std::vector<BigInt> exponents;
  auto fromHex = [](std::string hex) { return NumberFromString(hex).value(); };
  // Zero must give 1. The pair 15 and 16 straddles the edge of the lowest 4-bit window: 15 takes
  // its last entry, while 16 leaves it at 0 and puts 1 in the next window.
  exponents.push_back(BigInt(0));
  exponents.push_back(BigInt(1));
  exponents.push_back(BigInt(15));
  exponents.push_back(BigInt(16));
  exponents.push_back(fromHex(std::string(64, 'f')));                    // every nibble 15
  exponents.push_back(fromHex("8" + std::string(63, '0')));              // only the top bit
  exponents.push_back(fromHex(std::string(32, 'f') + std::string(32, '0')));
  exponents.push_back(fromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Steps through the lengths 1, 16, 31 and so on up to exactly 256, which makes 18 lengths with
  // four exponents each. BN_RAND_TOP_ONE sets the highest bit, so each number really has the
  // stated length.
  for (int bits = 1; bits <= 256; bits += 15) {  // every length class, and many random ones
    for (int i = 0; i < 4; ++i) {
      BigInt e;
      ASSERT_EQ(BN_rand(e.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
      exponents.push_back(e);
    }
  }
  for (int i = 0; i < 64; ++i) {
    BigInt e;
    // Here the top bits may be zero, as they may in a real digest or private value.
    ASSERT_EQ(BN_rand(e.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
    exponents.push_back(e);
  }
  BN_CTX* ctx = BN_CTX_new();
  for (const Subject& s : subjects) {
    SCOPED_TRACE(s.group->Label);
    for (const BigInt& e : exponents) {
      SCOPED_TRACE(e.Hex());
      BigInt want;
      // The flag goes on a copy. Were e itself marked, the copy-free ModExp check below would also
      // be sent down OpenSSL's constant-time path and would no longer be a separate comparison.
      BigInt ct = e;
      BN_set_flags(ct.get(), BN_FLG_CONSTTIME);
      ASSERT_EQ(BN_mod_exp_mont_consttime(want.get(), s.group->g.get(), ct.get(), s.group->n.get(), ctx,
                                          s.group->mont.get()),
                1);
      BigInt got;
      ASSERT_FALSE(s.table->Exp(got, e, ctx));
      EXPECT_EQ(got, want);
      EXPECT_EQ(got, ModExp(s.group->g, e, s.group->n));  // and the plain variable-time path
    }
  }
  BN_CTX_free(ctx);
}

TEST(SrpFixedBase, RefusesWhatItCannotDo) {
  BN_CTX* ctx = BN_CTX_new();
  const FixedBaseTable& table = *G3()->fixedBase;
  BigInt r;
  // An exponent of 257 bits does not fit the table.
  BigInt big;
  // Setting bit 256 gives 2^256, the smallest number with 257 bits and so the first one past the
  // table's range.
  ASSERT_EQ(BN_set_bit(big.get(), 256), 1);
  Error err = table.Exp(r, big, ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "exponent too large for the table");
  BigInt negative(7);
  BN_set_negative(negative.get(), 1);
  ASSERT_TRUE(table.Exp(r, negative, ctx));
  // ... but the session still computes such powers, on the general path.
  auto s = newSRP(false, G3(), big, nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Verifier().value(), ModExp(G3()->g, big, G3()->n));

  // A modulus whose top byte is 1 leaves too few numbers with a non-zero top
  // byte to scale 16 entries into: no table, rather than a leaky one.
  BigInt n;
  // The modulus is 2^2048 + 0x12345: 257 bytes long, with a top byte of 1. The added number is
  // odd, which makes the modulus odd, as BN_MONT_CTX_set requires.
  ASSERT_EQ(BN_set_bit(n.get(), 2048), 1);
  ASSERT_EQ(BN_add_word(n.get(), 0x12345), 1);
  std::shared_ptr<BN_MONT_CTX> mont(BN_MONT_CTX_new(), MontCtxFree());
  ASSERT_EQ(BN_MONT_CTX_set(mont.get(), n.get(), ctx), 1);
  EXPECT_EQ(FixedBaseTable::Make(BigInt(2).get(), n.get(), mont.get()), nullptr);
  // An even modulus has no Montgomery form.
  EXPECT_EQ(FixedBaseTable::Make(BigInt(2).get(), BigInt(1024).get(), mont.get()), nullptr);
  BN_CTX_free(ctx);
}

// v computed independently (Python integers and hashlib) over random
// inputs, with the two edge cases of the derivation included.
TEST(SrpCrossCheck, VerifiersEqualAnIndependentComputation) {
  // The fixed seed makes a failing input repeatable. The standard defines this generator's output,
  // and taking remainders avoids the library distributions, whose results may differ between
  // platforms.
  std::mt19937_64 rng(20240611);
  auto randomText = [&](size_t minLen, size_t maxLen, std::string_view alphabet) {
    // Both ends of the range are included; 64 and 64 give exactly 64 characters.
    std::string s(minLen + rng() % (maxLen - minLen + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  const std::string_view printable =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789{}$./+=:-_";
  struct Input {
    std::string account, password, salt;
  };
  std::vector<Input> inputs;
  for (int i = 0; i < 40; ++i) {
    inputs.push_back({randomText(1, 40, printable), randomText(1, 80, printable),
                      randomText(64, 64, "0123456789abcdef")});
  }
  // These accounts bring the dropped zeros into the comparison, and the salt "00ab" shows that its
  // own zeros are kept. The next two inputs differ only in the case of the salt.
  inputs.push_back({AccountWithLeadingZeros("pw", 1), "pw", "00ab"});
  inputs.push_back({AccountWithLeadingZeros("pw", 2), "pw", "00ab"});
  inputs.push_back({"uuid-case", "pw", "deadbeef"});
  inputs.push_back({"uuid-case", "pw", "DEADBEEF"});

  std::string stdinText;
  // Tabs separate the fields and a line end closes each record. Neither character is in the
  // alphabets above, so an input cannot break the format.
  for (const auto& in : inputs) stdinText += in.account + "\t" + in.password + "\t" + in.salt + "\n";
  const auto run = orvxia::testing::RunCrossCheck({"srp", G3()->n.Hex(), "2"}, stdinText);
  ASSERT_TRUE(run.ok()) << run.out;
  std::istringstream lines(run.out);
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.account + " / " + in.salt);
    std::string xHex, vHex;
    // Answers are matched to inputs by position, so the helper must print one pair of x and v per
    // input, in the same order.
    ASSERT_TRUE(lines >> xHex >> vHex);
    auto session = NewSRPClientWithSalt(G3(), AgentK(), in.account, in.password, in.salt);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->X(), NumberFromString(xHex).value());
    EXPECT_EQ(session->Verifier().value(), NumberFromString(vHex).value());
  }
}

}  // namespace
}  // namespace orvxia::srp
