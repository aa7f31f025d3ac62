// One sync cycle over a directory of 20000 users and 2000 groups, phase by
// phase, for a first cycle (everything sent) and an unchanged cycle (all
// acknowledged), against ldapsearch reading the same entries in the same run.
//
//   build/bench/sync_cycle_bench [--users N] [--groups N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "ldap/ldap.h"
#include "sqlite/sqlite.h"
#include "support/memory_connection.h"
#include "support/sandbox.h"
#include "bench_util.h"
#include "support/slapd.h"
#include "support/tenant_keys.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "websocket/conversation.h"
#include "websocket/sync_service.h"

namespace {

using namespace orvxia;
std::unique_ptr<orvxia::testing::Slapd> g_slapd;
std::shared_ptr<orvxia::testing::MemoryConnection> g_conn;


double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs one cycle to the end of its queueing and reports its phases.
void RunCycle(benchmark::State& state, size_t* jobsSent) {
  const size_t before = g_conn->Written().size();
  websocket::AgentSyncService service(ldap::GetInstance());
  const auto start = std::chrono::steady_clock::now();
  if (Error err = service.SyncData()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  const auto produced = std::chrono::steady_clock::now();
  service.WaitConsumer();
  const auto consumed = std::chrono::steady_clock::now();
  const auto& t = service.lastTimings();
  state.counters["read_ms"] = Ms(t.directoryRead);
  state.counters["import_ms"] = Ms(t.passwordImport);
  state.counters["store_ms"] = Ms(t.storeWrites);
  state.counters["convert_ms"] = Ms(t.conversion);
  state.counters["queue_ms"] = Ms(consumed - produced) +
                               Ms((produced - start) - t.directoryRead - t.passwordImport - t.storeWrites - t.conversion);
  *jobsSent = g_conn->Written().size() - before;
}

void BM_FirstCycle(benchmark::State& state) {
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)sqlite::RemoveSqliteDB();
    state.ResumeTiming();
    RunCycle(state, &frames);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["peak_rss_MiB"] = orvxia::bench::PeakRssKb() / 1024.0;
}

void BM_UnchangedCycle(benchmark::State& state) {
  // Acknowledge everything the store holds.
  auto store = sqlite::GetInstance();
  auto info = store->GetAllObjectsSyncingInfo();
  for (const auto& [uuid, row] : *info) (void)store->UpdateServerEntryCSN(uuid, row.Local);
  size_t frames = 0;
  for (auto _ : state) RunCycle(state, &frames);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["peak_rss_MiB"] = orvxia::bench::PeakRssKb() / 1024.0;
}

void BM_Ldapsearch(benchmark::State& state) {
  const std::string cmd = orvxia::bench::LdapsearchCommand(*g_slapd);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ldapsearch failed");
  }
}

BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UnchangedCycle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  orvxia::testing::SandboxRoot();
  (void)utils::Mkdir(utils::GetDataFolder(), 0755);
  g_slapd = std::make_unique<orvxia::testing::Slapd>(orvxia::bench::DirectorySize(argc, argv));
  if (!g_slapd->ok()) {
    std::fprintf(stderr, "%s\n", g_slapd->error().c_str());
    return 1;
  }
  orvxia::testing::ProvisionTenantKeys();
  ldap::Config cfg;
  // A sync cycle only reads: bind as the read-only identity, as a production setup would.
  cfg.Remote = {g_slapd->host(), g_slapd->base(), g_slapd->readerDn(), g_slapd->readerPassword(), g_slapd->port()};
  (void)ldap::SetInstance(cfg);
  // The conversation must run for BufferSend to queue; the in-memory
  // connection keeps every frame.
  g_conn = std::make_shared<orvxia::testing::MemoryConnection>();
  websocket::Conversation().Reset();
  websocket::Conversation().SetConn(g_conn);
  std::thread runner([] { websocket::Conversation().Run(); });

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  websocket::Conversation().Close();
  runner.join();
  g_slapd.reset();
  return 0;
}
namespace {
void BM_SnapshotAfterCycles(benchmark::State& state) {
  const auto l = orvxia::ldap::GetInstance();
  for (auto _ : state) {
    auto snap = l->getDataFromLdap();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotAfterCycles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
void BM_LdapsearchAfterCycles(benchmark::State& state) { BM_Ldapsearch(state); }
BENCHMARK(BM_LdapsearchAfterCycles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}  // namespace
