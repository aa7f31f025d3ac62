// The per-user cipher work of a sync (MakeNTPassword) and of a password
// push from the cloud (DecodeUserPassword), each reading and parsing its key
// file as in production, in a temporary ORVXIA_ROOT.
//   build-crypto/bench/crypto_bench
#include <benchmark/benchmark.h>

#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "crypto/keys.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace {

using namespace orvxia;

// selection picks which halves of the key are written and structure names the ASN.1 layout around
// them. The encoder allocates the buffer because data starts out null, so the bytes are copied
// into a string before OPENSSL_free releases it. A failed encoding aborts, so no caller sees a
// partial key.
std::string Der(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || !OSSL_ENCODER_to_data(ctx, &data, &len)) std::abort();
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// A 2048-bit tenant pair in rsa.key and rsa_pub.key; returns the key.
EVP_PKEY* InstallTenantKeys() {
  // The static initialiser runs once per process, so every benchmark shares one pair and the files
  // on disk keep matching the returned pointer. Callers borrow that pointer and must not free it.
  static EVP_PKEY* key = [] {
    testing::SandboxRoot();
    if (utils::Mkdir(utils::GetDataFolder(), 0755)) std::abort();
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    // Both files hold bare base64 of the DER, with no PEM header lines.
    if (utils::WriteFile(utils::GetDataFolder("rsa.key"), base64::Encode(Der(k, EVP_PKEY_KEYPAIR, "PrivateKeyInfo")),
                         0600) ||
        utils::WriteFile(utils::GetDataFolder("rsa_pub.key"),
                         base64::Encode(Der(k, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo")), 0600)) {
      std::abort();
    }
    return k;
  }();
  return key;
}

// Keys are installed before the loop, so generating them is not timed.
void BM_MakeNTPassword(benchmark::State& state) {
  InstallTenantKeys();
  const std::string userKey(32, 'u');
  for (auto _ : state) {
    auto made = crypto::MakeNTPassword("88323d4fbf6258dd0f1e22eb939a2da0", userKey);
    if (!made.ok()) state.SkipWithError(made.error().text().c_str());
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_MakeNTPassword);

void BM_DecodeUserPassword(benchmark::State& state) {
  EVP_PKEY* key = InstallTenantKeys();
  const std::string userKey(32, 'u');
  // The AES key is wrapped with the public half of the installed pair, and the hash is sealed
  // under that same AES key. Changing either input alone would make the decode fail. Both are
  // built once, outside the timed loop.
  const std::string wrapped = base64::Encode(crypto::RSAEncrypt(userKey, key).value());
  const std::string envelope = crypto::aesEncrypt(userKey, "8846F7EAEE8FB117AD06BDD830B7586C", "gcm").value();
  for (auto _ : state) {
    auto decoded = crypto::DecodeUserPassword(envelope, wrapped, true);
    if (!decoded.ok()) state.SkipWithError(decoded.error().text().c_str());
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeUserPassword);

// Parts of MakeNTPassword, to see where its time goes.
void BM_SealEnvelope(benchmark::State& state) {
  // 32 bytes is an AES-256 key. No tenant key is involved, so none is installed.
  const std::string userKey(32, 'u');
  const std::string plain(24, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aesEncrypt(userKey, plain, "gcm"));
}
BENCHMARK(BM_SealEnvelope);

void BM_ParsePKIXPublicKey(benchmark::State& state) {
  InstallTenantKeys();
  // Reading the file and undoing the base64 happen here, leaving only the DER parse in the loop.
  const std::string der = base64::Decode(crypto::LoadRSAPubKey().value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ParsePKIXPublicKey(der));
}
BENCHMARK(BM_ParsePKIXPublicKey);

void BM_RSAEncryptParsedKey(benchmark::State& state) {
  // The key is already in memory, so the loop times the RSA encryption without file reading or
  // parsing.
  EVP_PKEY* key = InstallTenantKeys();
  const std::string userKey(32, 'u');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::RSAEncrypt(userKey, key));
}
BENCHMARK(BM_RSAEncryptParsedKey);

}  // namespace

BENCHMARK_MAIN();
