// What every fuzz target shares: a throw-away data folder, silenced log
// lines, a check that ends the run, and field splitting of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvxia::fuzz {

// Points ORVXIA_ROOT at a fresh temporary folder (removed at exit), makes
// the data folder inside it and sends the agent's log lines (standard
// output) to /dev/null; libFuzzer reports on standard error. With
// `tenantKeys`, the data folder gets the fixed test keys of fuzz/keys/
// (ws.key, rsa.key, rsa_pub.key), so that inputs sealed for them (see the
// seed corpora) reach past the unwrapping. Call once, from
// LLVMFuzzerInitialize, before anything reads a path.
void InitSandbox(bool tenantKeys = false);

// Writes the fixed test keys into the data folder again (after an input
// replaced them).
void PutTestKeys();

// The data folder of the sandbox.
const std::string& DataFolder();

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at NUL bytes into at most `maxFields` fields; the last field keeps
// any further NULs. Seeds are written as "field\0field\0...".
std::vector<std::string_view> SplitFields(std::string_view text, size_t maxFields);

}  // namespace orvxia::fuzz

// A broken promise of the code under test: print and abort, which libFuzzer
// records as a crash with the input that caused it.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
