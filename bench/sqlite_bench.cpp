// A sync pass over 20000 objects writes each object's entryCSN into the store:
// one UpdateLocalEntryCSN call per object, or UpdateLocalEntryCSNs in
// transactions of N rows. With acks=1 another thread acknowledges objects one
// by one meanwhile, as the cloud's updateAck handler does, and the longest
// wait of a single acknowledgement is reported (ack_max_ms).
//
// The store lives in a temporary ORVXIA_ROOT under /var/tmp (a real disk: the
// flushes are the cost being measured), or under $ORVXIA_ROOT when set.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/sqlite.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::sqlite {
namespace {

constexpr int kObjects = 20000;

std::vector<LocalEntryCSN> Pass() {
  std::vector<LocalEntryCSN> rows;
  rows.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    // uuid-shaped keys and entryCSN-shaped values
    char uuid[40], csn[48];
    std::snprintf(uuid, sizeof uuid, "%08x-4e1c-11ee-8b2a-%012x", i * 2654435761u, i);
    std::snprintf(csn, sizeof csn, "20240501102030.%06dZ#000000#000#000000", i);
    rows.push_back({i % 10 ? "user" : "group", uuid, "", "", csn});
  }
  return rows;
}

// Acknowledges objects one at a time until stopped; keeps the longest wait.
class Acknowledger {
 public:
  Acknowledger(SQLite& store, const std::vector<LocalEntryCSN>& rows)
      : thread_([this, &store, &rows] {
          for (size_t i = 0; !stop_; i = (i + 7) % rows.size()) {
            // A value the row does not hold yet: SQLite skips writing an
            // unchanged row, and then there is nothing to flush.
            const std::string csn = "ack-" + std::to_string(count_.load());
            const auto start = std::chrono::steady_clock::now();
            if (store.UpdateServerEntryCSN(rows[i].uuid, csn)) ++errors_;
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            maxMs_ = std::max(maxMs_.load(), ms);
            ++count_;
          }
        }) {}
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  double maxMs() const { return maxMs_; }
  int64_t count() const { return count_; }
  int64_t errors() const { return errors_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<double> maxMs_ = 0;
  std::atomic<int64_t> count_ = 0, errors_ = 0;
  std::thread thread_;
};

// Arguments: rows per transaction (0 = one UpdateLocalEntryCSN call per
// object), acknowledgements running alongside (0/1).
void BM_SyncPass(benchmark::State& state) {
  const size_t perTransaction = static_cast<size_t>(state.range(0));
  const bool withAcks = state.range(1) != 0;
  if (RemoveSqliteDB()) {
    state.SkipWithError("remove sqlite db failed");
    return;
  }
  std::shared_ptr<SQLite> store = GetInstance();
  const std::vector<LocalEntryCSN> rows = Pass();
  // A store that already knows every object: the steady state of a pass.
  if (store->UpdateLocalEntryCSNs(rows)) {
    state.SkipWithError("seeding failed");
    return;
  }
  double ackMaxMs = 0;
  int64_t acks = 0, errors = 0;
  for (auto _ : state) {
    std::unique_ptr<Acknowledger> acker;
    if (withAcks) acker = std::make_unique<Acknowledger>(*store, rows);
    if (perTransaction == 0) {
      for (const LocalEntryCSN& r : rows) {
        if (store->UpdateLocalEntryCSN(r.dataType, r.uuid, r.srpsalt, r.userAESKey, r.localEntryCSN)) ++errors;
      }
    } else if (store->UpdateLocalEntryCSNs(rows, nullptr, perTransaction)) {
      ++errors;
    }
    if (acker) {
      acker->Stop();
      ackMaxMs = std::max(ackMaxMs, acker->maxMs());
      acks += acker->count();
      errors += acker->errors();
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  if (withAcks) {
    state.counters["ack_max_ms"] = ackMaxMs;
    state.counters["acks"] = benchmark::Counter(static_cast<double>(acks), benchmark::Counter::kAvgIterations);
  }
  if (errors) state.SkipWithError("store errors during the pass");
}

BENCHMARK(BM_SyncPass)
    ->ArgNames({"rows_per_txn", "acks"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SyncPass)
    ->ArgNames({"rows_per_txn", "acks"})
    ->Args({100, 0})
    ->Args({500, 0})
    ->Args({2000, 0})
    ->Args({20000, 0})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvxia::sqlite

int main(int argc, char** argv) {
  // The host root must be set before the first path is asked for.
  std::string madeRoot;
  if (const char* env = ::getenv("ORVXIA_ROOT"); !env || !*env) {
    char tmpl[] = "/var/tmp/orvxia-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    madeRoot = tmpl;
    ::setenv("ORVXIA_ROOT", tmpl, 1);
  }
  if (orvxia::utils::Mkdir(orvxia::utils::GetDataFolder(), 0755)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)orvxia::sqlite::RemoveSqliteDB();
  if (!madeRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(madeRoot, ec);
  }
  return 0;
}
