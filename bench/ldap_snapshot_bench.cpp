// A directory snapshot of 20000 users and 2000 groups, against ldapsearch
// reading the same entries (paged by 1000, all user and operational
// attributes) from the same server in the same run; the same snapshot over
// LDAPS, with its ratio to the plain one printed at the end.
//
//   build/bench/ldap_snapshot_bench [--users N] [--groups N]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "bench_util.h"
#include "support/slapd.h"

namespace {

std::unique_ptr<orvxia::testing::Slapd> g_slapd;


// Mean seconds per snapshot, plain and over LDAPS, for the closing ratio.
double g_plainSeconds = 0, g_ldapsSeconds = 0;

orvxia::ldap::Ldap Instance(bool ldaps) {
  orvxia::ldap::Config cfg;
  cfg.Remote = {g_slapd->host(),
                g_slapd->base(),
                g_slapd->readerDn(),
                g_slapd->readerPassword(),
                ldaps ? g_slapd->ldapsPort() : g_slapd->port(),
                ldaps ? "ldaps" : "",
                ldaps ? g_slapd->caFile() : ""};
  (void)orvxia::ldap::SetInstance(cfg);
  return *orvxia::ldap::GetInstance();
}

void Snapshot(benchmark::State& state, bool ldaps) {
  const auto l = Instance(ldaps);
  size_t users = 0, groups = 0;
  const long before = orvxia::bench::PeakRssKb();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto snap = l.getDataFromLdap();
    if (!snap.ok()) {
      state.SkipWithError(snap.error().text().c_str());
      return;
    }
    users = groups = 0;
    for (const auto& d : *snap) {
      users += d.Users.size();
      groups += d.Groups.size();
    }
    benchmark::DoNotOptimize(snap);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  (ldaps ? g_ldapsSeconds : g_plainSeconds) = seconds;
  state.counters["users"] = static_cast<double>(users);
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["peak_rss_MiB"] = orvxia::bench::PeakRssKb() / 1024.0;
  state.counters["peak_rss_growth_MiB"] = (orvxia::bench::PeakRssKb() - before) / 1024.0;
}

void BM_Ldapsearch(benchmark::State& state) {
  const std::string cmd = orvxia::bench::LdapsearchCommand(*g_slapd);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ldapsearch failed");
      return;
    }
  }
}

BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
void BM_Snapshot(benchmark::State& state) { Snapshot(state, false); }
void BM_SnapshotLdaps(benchmark::State& state) { Snapshot(state, true); }

BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SnapshotLdaps)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the agent
  auto options = orvxia::bench::DirectorySize(argc, argv);
  options.tls = true;
  g_slapd = std::make_unique<orvxia::testing::Slapd>(options);
  if (!g_slapd->ok()) {
    std::fprintf(stderr, "%s\n", g_slapd->error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_plainSeconds > 0 && g_ldapsSeconds > 0) {
    std::printf("LDAPS snapshot / plain snapshot: %.2f (%.0f ms / %.0f ms)\n", g_ldapsSeconds / g_plainSeconds,
                g_ldapsSeconds * 1000, g_plainSeconds * 1000);
  }
  g_slapd.reset();
  return 0;
}
