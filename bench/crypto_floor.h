// The per-user cost of a first cycle's password work: what
// FinishUserPassword costs (verifier, fresh AES key, NT hash envelope) on one
// thread. Needs the tenant keys in the data folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "ldap/password_import.h"

namespace orvxia::bench {

// Nanoseconds per user over `sample` users; "" or the import's error in `problem`.
inline double CryptoPerUserNsOnce(int sample, std::string* problem) {
  std::vector<ldap::User> users(sample);
  for (int i = 0; i < sample; ++i) {
    users[i].UUID = "6f1c9b2e-0d4a-4c1e-9d61-" + std::to_string(100000000000 + i);
    users[i].Name = "u" + std::to_string(i);
    users[i].NTPassword = "8846F7EAEE8FB117AD06BDD830B7586C";
  }
  ldap::PreparedImport p;
  p.hasPassword = true;
  p.srpPassword = "W6ph5Mm5Pz8GgiULbPgzG37mj9gxMjM0";
  const auto start = std::chrono::steady_clock::now();
  for (auto& u : users) {
    if (Error err = ldap::FinishUserPassword(&u, p)) {
      *problem = err.text();
      return 0;
    }
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / sample;
}

// The lowest of five such runs: a floor is what the machine can do, and on
// a shared machine a run can catch a neighbour's burst (the first run also
// pays for the fixed-base table).
inline double CryptoPerUserNs(int sample, std::string* problem) {
  double best = 0;
  for (int i = 0; i < 5 && problem->empty(); ++i) {
    const double run = CryptoPerUserNsOnce(sample, problem);
    if (i == 0 || run < best) best = run;
  }
  return problem->empty() ? best : 0;
}

}  // namespace orvxia::bench
