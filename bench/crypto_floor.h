// The per-user cost of a first cycle's password work: what
// FinishUserPassword costs (verifier, fresh AES key, NT hash envelope), on
// one thread and on every core at once. Needs the tenant keys in the data
// folder.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sync/password_work.h"

namespace orvxia::bench {

// `count` users as a first cycle's password work finds them, and what the
// work reads of each.
inline std::vector<ldap::User> FloorUsers(size_t count) {
  std::vector<ldap::User> users(count);
  for (size_t i = 0; i < count; ++i) {
    users[i].UUID = "6f1c9b2e-0d4a-4c1e-9d61-" + std::to_string(100000000000 + i);
    users[i].Name = "u" + std::to_string(i);
    users[i].NTPassword = "8846F7EAEE8FB117AD06BDD830B7586C";
  }
  return users;
}

inline sync::PreparedImport FloorImport() {
  sync::PreparedImport p;
  p.hasPassword = true;
  p.srpPassword = "W6ph5Mm5Pz8GgiULbPgzG37mj9gxMjM0";
  return p;
}

// Nanoseconds per user over `sample` users; "" or the import's error in `problem`.
inline double CryptoPerUserNsOnce(int sample, std::string* problem) {
  std::vector<ldap::User> users = FloorUsers(static_cast<size_t>(sample));
  const sync::PreparedImport p = FloorImport();
  const auto start = std::chrono::steady_clock::now();
  for (auto& u : users) {
    if (Error err = sync::FinishUserPassword(&u, p)) {
      *problem = err.text();
      return 0;
    }
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / sample;
}

// The lowest of five runs of `once`: a floor is what the machine can do,
// and on a shared machine a run can catch a neighbour's burst (the first
// run also pays for the fixed-base table).
inline double LowestOfFive(double (*once)(int, std::string*), int sample, std::string* problem) {
  double best = 0;
  for (int i = 0; i < 5 && problem->empty(); ++i) {
    const double run = once(sample, problem);
    if (i == 0 || run < best) best = run;
  }
  return problem->empty() ? best : 0;
}

inline double CryptoPerUserNs(int sample, std::string* problem) {
  return LowestOfFive(CryptoPerUserNsOnce, sample, problem);
}

// Nanoseconds per user when every core does the work at once: `sample`
// users per core, taken one by one from a shared counter as the password
// helpers take theirs, so that no core idles while another still has a
// share; the wall time over all the users. This is what the work spread
// over the cores costs. Cores that slow each other down (a shared cache, a
// host that shares the physical cores) make it more than the single-thread
// cost over the cores.
inline double CryptoPerUserNsOnAllCoresOnce(int sample, std::string* problem) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t total = static_cast<size_t>(sample) * cores;
  std::vector<ldap::User> users = FloorUsers(total);
  const sync::PreparedImport p = FloorImport();
  std::atomic<size_t> next{0};
  std::mutex mu;
  auto work = [&] {
    for (size_t i = next++; i < total; i = next++) {
      if (Error err = sync::FinishUserPassword(&users[i], p)) {
        std::lock_guard lock(mu);
        *problem = err.text();
        next = total;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned c = 1; c < cores; ++c) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the floor comes out higher, never lower
    }
  }
  work();
  for (auto& t : threads) t.join();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return problem->empty() ? ns / static_cast<double>(total) : 0;
}

inline double CryptoPerUserNsOnAllCores(int sample, std::string* problem) {
  return LowestOfFive(CryptoPerUserNsOnAllCoresOnce, sample, problem);
}

}  // namespace orvxia::bench
