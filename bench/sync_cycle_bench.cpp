// One sync cycle over a directory of 18000 users and 1800 groups (19817
// objects with the seed's own), phase by phase, for a first cycle
// (everything sent) and an unchanged cycle (all acknowledged), against their
// floors measured in the same run: ldapsearch reading the same entries, and
// the per-user crypto of the users spread over the cores. A cycle over the
// object limit (store rows planted past 20000) is its own case.
//
//   build/bench/sync_cycle_bench [--users N] [--groups N]
//   scripts/bench prints the figures against their floors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "ldap/ldap.h"
#include "sync/password_work.h"
#include "sqlite/sqlite.h"
#include "support/memory_connection.h"
#include "support/sandbox.h"
#include "bench_util.h"
#include "crypto_floor.h"
#include "support/slapd.h"
#include "support/tenant_keys.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "websocket/conversation.h"
#include "websocket/cycle_deps.h"
#include "sync/scheduler.h"

namespace {

using namespace orvxia;
std::unique_ptr<orvxia::testing::Slapd> g_slapd;
std::shared_ptr<orvxia::testing::MemoryConnection> g_conn;
int g_users = 0;  // users with a password in the directory, the seed's own included


double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs one cycle to the end of its queueing and reports its phases.
void RunCycle(benchmark::State& state, size_t* jobsSent) {
  const size_t before = g_conn->WrittenCount();
  sync::AgentSyncService service(ldap::GetInstance(), websocket::ProcessCycleDeps());
  const double cpu0 = orvxia::bench::CpuSeconds(getpid()), slapdCpu0 = orvxia::bench::CpuSeconds(g_slapd->pid());
  const auto start = std::chrono::steady_clock::now();
  if (Error err = service.SyncData()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  const auto produced = std::chrono::steady_clock::now();
  service.WaitConsumer();
  const auto consumed = std::chrono::steady_clock::now();
  // The CPU of this process (every thread) and of the directory server
  // during the cycle: on few cores their sum bounds the wall time.
  state.counters["cpu_ms"] = (orvxia::bench::CpuSeconds(getpid()) - cpu0) * 1000;
  state.counters["slapd_cpu_ms"] = (orvxia::bench::CpuSeconds(g_slapd->pid()) - slapdCpu0) * 1000;
  const auto& t = service.lastTimings();
  state.counters["read_ms"] = Ms(t.directoryRead);
  state.counters["import_ms"] = Ms(t.passwordImport);
  state.counters["store_ms"] = Ms(t.storeWrites);
  state.counters["convert_ms"] = Ms(t.conversion);
  state.counters["queue_ms"] = Ms(consumed - produced) +
                               Ms((produced - start) - t.directoryRead - t.passwordImport - t.storeWrites - t.conversion);
  *jobsSent = g_conn->WrittenCount() - before;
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
  std::vector<sqlite::ServerAck> acks;
  for (const auto& [uuid, row] : *info) acks.push_back({uuid, row.Local, false});
  (void)store->ApplyServerAcks(acks);
  size_t frames = 0;
  for (auto _ : state) RunCycle(state, &frames);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["peak_rss_MiB"] = orvxia::bench::PeakRssKb() / 1024.0;
}

// A cycle that finds more than the limit of objects in the store: it reads
// the directory and stops with "exceed-max-sum-limit", sending no records.
void BM_OverLimitCycle(benchmark::State& state) {
  auto store = sqlite::GetInstance();
  const auto count = store->GetObjectNum();
  const int64_t stored = count.ok() ? *count : 0;
  std::vector<sqlite::LocalEntryCSN> rows;
  for (int64_t i = stored; i <= sync::ObjectLimitation; ++i) {
    rows.push_back({"user", "over-limit-" + std::to_string(i), "", "", "1"});
  }
  (void)store->UpdateLocalEntryCSNs(rows);
  size_t frames = 0;
  for (auto _ : state) RunCycle(state, &frames);
  state.counters["frames"] = static_cast<double>(frames);
}

// The floor of a first cycle's password work: what FinishUserPassword costs
// per user (verifier, fresh AES key, NT hash envelope) with every core doing
// it at once, times the directory's users. one_thread_floor_ms is the same
// from the single-thread cost divided by the cores, which this machine's
// cores do not reach together.
void BM_CryptoFloor(benchmark::State& state) {
  double perUserNs = 0, allCoresNs = 0;
  for (auto _ : state) {
    std::string problem;
    perUserNs = orvxia::bench::CryptoPerUserNs(200, &problem);
    if (problem.empty()) allCoresNs = orvxia::bench::CryptoPerUserNsOnAllCores(200, &problem);
    if (!problem.empty()) state.SkipWithError(problem.c_str());
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  state.counters["per_user_us"] = perUserNs / 1000;
  state.counters["all_cores_per_user_us"] = allCoresNs / 1000;
  state.counters["users"] = g_users;
  state.counters["floor_ms"] = allCoresNs * g_users / 1e6;
  state.counters["one_thread_floor_ms"] = perUserNs * g_users / cores / 1e6;
}

void BM_Ldapsearch(benchmark::State& state) {
  const std::string cmd = orvxia::bench::LdapsearchCommand(*g_slapd);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ldapsearch failed");
  }
}

BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CryptoFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UnchangedCycle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OverLimitCycle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  orvxia::testing::SandboxRoot();
  (void)utils::Mkdir(utils::GetDataFolder(), 0755);
  g_slapd = std::make_unique<orvxia::testing::Slapd>(orvxia::bench::DirectorySize(argc, argv));
  if (!g_slapd->ok()) {
    std::fprintf(stderr, "%s\n", g_slapd->error().c_str());
    return 1;
  }
  for (const auto& u : g_slapd->seed()["users"]) {  // the users whose passwords a first cycle imports
    if (u["userPassword"].is_string() && !u["userPassword"].get<std::string>().empty()) ++g_users;
  }
  orvxia::testing::ProvisionTenantKeys();
  ldap::Config cfg;
  // A sync cycle only reads: bind as the read-only identity, as a production setup would.
  cfg.Remote = {g_slapd->host(), g_slapd->base(), g_slapd->readerDn(), g_slapd->readerPassword(), g_slapd->port()};
  (void)ldap::SetInstance(cfg);
  // The conversation must run for BufferSend to queue; the in-memory
  // connection keeps every frame.
  g_conn = std::make_shared<orvxia::testing::MemoryConnection>();
  g_conn->KeepWritten(false);  // the frames are counted; keeping them would weigh on the peak memory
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
