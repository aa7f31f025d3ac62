// A directory snapshot of 20000 users and 2000 groups, against ldapsearch
// reading the same entries (paged by 1000, all user and operational
// attributes) from the same server in the same run.
//
//   build/bench/ldap_snapshot_bench [--users N] [--groups N]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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


orvxia::ldap::Ldap Instance() {
  orvxia::ldap::Config cfg;
  cfg.Remote = {g_slapd->host(), g_slapd->base(), g_slapd->readerDn(), g_slapd->readerPassword(), g_slapd->port()};
  (void)orvxia::ldap::SetInstance(cfg);
  return *orvxia::ldap::GetInstance();
}

void BM_Snapshot(benchmark::State& state) {
  const auto l = Instance();
  size_t users = 0, groups = 0;
  const long before = orvxia::bench::PeakRssKb();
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
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_slapd = std::make_unique<orvxia::testing::Slapd>(orvxia::bench::DirectorySize(argc, argv));
  if (!g_slapd->ok()) {
    std::fprintf(stderr, "%s\n", g_slapd->error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_slapd.reset();
  return 0;
}
