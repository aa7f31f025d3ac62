// One SRP verifier of the agent's path (group 3) against the floor of its
// one exponentiation, and against the verifier as it was before the
// precomputed table (OpenSSL's constant-time exponentiation per user).
//   build/bench/srp_bench        (scripts/bench prints the ratios)
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include "srp/srp.h"

namespace {

using orvxia::srp::BigInt;
using orvxia::srp::KnownGroups;
using orvxia::srp::RFC5054Group2048;

const orvxia::srp::Group& G3() { return KnownGroups().at(RFC5054Group2048); }

BigInt RandomExponent() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  bytes[0] |= 0x80;  // a full 256 bits
  return BigInt::FromBytes({reinterpret_cast<char*>(bytes), sizeof bytes});
}

// The floor: BN_mod_exp as it is, which for the one-word base g = 2 takes
// OpenSSL's fastest (variable-time) path.
void BM_BareModExp(benchmark::State& state) {
  BN_CTX* ctx = BN_CTX_new();
  BigInt e = RandomExponent();
  BigInt r;
  for (auto _ : state) {
    BN_mod_exp(r.get(), G3().g.get(), e.get(), G3().n.get(), ctx);
    benchmark::DoNotOptimize(r.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_BareModExp);

// BN_mod_exp with a full-size base (the general sliding-window path).
void BM_BareModExpFullBase(benchmark::State& state) {
  BN_CTX* ctx = BN_CTX_new();
  BigInt e = RandomExponent();
  BigInt base;
  BN_rand_range(base.get(), G3().n.get());
  BigInt r;
  for (auto _ : state) {
    BN_mod_exp(r.get(), base.get(), e.get(), G3().n.get(), ctx);
    benchmark::DoNotOptimize(r.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_BareModExpFullBase);

// The same exponentiation in constant time with the cached Montgomery
// context: what the verifier pays for keeping x out of timing.
void BM_BareModExpConstTime(benchmark::State& state) {
  BN_CTX* ctx = BN_CTX_new();
  BigInt e = RandomExponent();
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  BigInt r;
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(r.get(), G3().g.get(), e.get(), G3().n.get(), ctx, G3().mont.get());
    benchmark::DoNotOptimize(r.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_BareModExpConstTime);

// The fixed-base exponentiation alone (the precomputed table of group 3).
void BM_FixedBaseExp(benchmark::State& state) {
  BN_CTX* ctx = BN_CTX_new();
  BigInt e = RandomExponent();
  BigInt r;
  for (auto _ : state) {
    if (G3().fixedBase->Exp(r, e, ctx)) state.SkipWithError("fixed-base exponentiation failed");
    benchmark::DoNotOptimize(r.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_FixedBaseExp);

// The agent's path for one user: session with salt and multiplier, then v.
// `perUserModExp` computes v as before the table: OpenSSL's constant-time
// exponentiation of the session's x.
void Verifiers(benchmark::State& state, bool perUserModExp) {
  const BigInt k = orvxia::srp::NumberFromString(orvxia::srp::RFC5054Group2048Multiplier).value();
  const std::string salt = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string password = "{SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9gxMjM0";
  BN_CTX* ctx = BN_CTX_new();
  int i = 0;
  for (auto _ : state) {
    const std::string uuid = "6f1c9b2e-0d4a-4c1e-9d61-" + std::to_string(100000000000 + (i++ % 1000));
    auto session = orvxia::srp::NewSRPClientWithSalt(&G3(), k, uuid, password, salt);
    if (perUserModExp) {
      BigInt x = session->X();
      BN_set_flags(x.get(), BN_FLG_CONSTTIME);
      BigInt v;
      BN_mod_exp_mont_consttime(v.get(), G3().g.get(), x.get(), G3().n.get(), ctx, G3().mont.get());
      benchmark::DoNotOptimize(v.get());
    } else {
      auto v = session->Verifier();
      benchmark::DoNotOptimize(v->get());
    }
  }
  BN_CTX_free(ctx);
}
void BM_Verifier(benchmark::State& state) { Verifiers(state, false); }
void BM_VerifierPerUserModExp(benchmark::State& state) { Verifiers(state, true); }
BENCHMARK(BM_Verifier);
BENCHMARK(BM_VerifierPerUserModExp);

// What a verifier would cost if the session also computed A = g^a up front.
void BM_VerifierWithEphemeralA(benchmark::State& state) {
  const BigInt k = orvxia::srp::NumberFromString(orvxia::srp::RFC5054Group2048Multiplier).value();
  for (auto _ : state) {
    auto session = orvxia::srp::NewSRPClientWithSalt(&G3(), k, "uuid", "password", "salt");
    auto a = session->EphemeralPublic();
    auto v = session->Verifier();
    benchmark::DoNotOptimize(a->get());
    benchmark::DoNotOptimize(v->get());
  }
}
BENCHMARK(BM_VerifierWithEphemeralA);

}  // namespace

BENCHMARK_MAIN();
