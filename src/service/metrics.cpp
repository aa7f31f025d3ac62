/*
 * Keeps a metrics file up to date from a background thread. Each turn of RunMetricsWriter calls
 * WriteMetricsFile, which gathers the current values into one MetricsInputs, formats them as text
 * and replaces the file. Between turns the thread sleeps until a sync cycle ends, the period runs
 * out or stop is raised. Formatting works from the gathered inputs alone, so FormatMetrics can be
 * called with made-up values.
 */
#include "service/metrics.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/guard.h"
#include "base/version.h"
#include "logger/logger.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/flag_watcher.h"
#include "utils/paths.h"
#include "utils/service_abort.h"

namespace orvxia::service {
namespace {

logger::Logger& log = logger::New("lib_service");

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string labelValue(const std::string& v) {
  std::string out;
  for (const char c : v) {
    // The backslash itself must be escaped too: otherwise a value holding a backslash followed by
    // the letter n would read back as a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds with the milliseconds the sync status keeps.
std::string decimalSeconds(std::chrono::system_clock::duration d) {
  // Whole milliseconds, with anything finer cut off, are split by integer arithmetic, so no
  // floating-point rounding gets in. 12345 ms gives "12.345", and 5 ms gives "0.005" because the
  // fraction is padded to three digits.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 < 0 ? -(ms % 1000) : ms % 1000));
  return buf;
}

// Since the epoch.
std::string epochSeconds(std::chrono::system_clock::time_point t) { return decimalSeconds(t.time_since_epoch()); }

// Collects the text in the order of the calls, so a Family call must come directly before the
// samples that belong to it. Take moves the text out and ends the object's use.
class Families {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, const std::string& value) { out_ += name + " " + value + "\n"; }
  void Sample(const std::string& name, int64_t value) { Sample(name, std::to_string(value)); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// The sources are read one after another, not as one snapshot, so a cycle that ends in between may
// show in some values and not in others.
MetricsInputs GatherMetrics() {
  MetricsInputs in;
  in.version = kAgentVersion;
  in.deviceStatus = utils::GetDeviceStatus();
  in.cloudConnected = utils::GlobalWatcher().Get(utils::WebsocketConnected);
  in.changeFeed = sync::GetChangeFeedState();
  in.sync = sync::GlobalSyncState().Get();
  // A failed count does not stop the file: store stays empty, and FormatMetrics then leaves out
  // both store families instead of showing a misleading 0.
  if (auto counts = sync::CountStore(); counts.ok()) {
    in.store = *counts;
  } else {
    log.Warnf("metrics: count the store failed: %v", counts.error());
  }
  return in;
}

std::string FormatMetrics(const MetricsInputs& in) {
  Families f;
  f.Family("orvxia_build_info", "gauge", "The agent's version (always 1).");
  f.Sample("orvxia_build_info{version=\"" + labelValue(in.version) + "\"}", 1);
  f.Family("orvxia_device_status", "gauge", "The device status (1 for the current one).");
  f.Sample("orvxia_device_status{status=\"" + labelValue(in.deviceStatus) + "\"}", 1);
  f.Family("orvxia_cloud_connected", "gauge", "Whether the agent is connected to the cloud (0 or 1).");
  f.Sample("orvxia_cloud_connected", in.cloudConnected ? 1 : 0);
  f.Family("orvxia_change_feed_live", "gauge", "Whether the directory's change feed delivers changes (0 or 1).");
  f.Sample("orvxia_change_feed_live", in.changeFeed == sync::ChangeFeedState::kLive ? 1 : 0);

  f.Family("orvxia_sync_cycles_total", "counter", "Sync cycles ended since the agent started, by result.");
  // The four known results start at 0, so their series are there from the first file on, before
  // any such cycle has ended. A result outside this list is added by the loop below and gets its
  // own sample.
  std::map<std::string, int64_t> cycles = {{sync::kCycleOk, 0},
                                           {sync::kCycleError, 0},
                                           {sync::kCycleOverLimit, 0},
                                           {sync::kCycleGroupLoop, 0}};
  for (const auto& [result, n] : in.sync.totals.cycles) cycles[result] = n;
  for (const auto& [result, n] : cycles) f.Sample("orvxia_sync_cycles_total{result=\"" + labelValue(result) + "\"}", n);

  const auto& last = in.sync.last;
  f.Family("orvxia_sync_last_cycle_timestamp_seconds", "gauge",
           "When the last sync cycle ended, in seconds since the epoch (0 before the first).");
  f.Sample("orvxia_sync_last_cycle_timestamp_seconds", last ? epochSeconds(last->ended) : "0");
  f.Family("orvxia_sync_last_success_timestamp_seconds", "gauge",
           "When the last sync cycle with the result ok ended, in seconds since the epoch (0 before the first).");
  f.Sample("orvxia_sync_last_success_timestamp_seconds", in.sync.lastSuccess ? epochSeconds(*in.sync.lastSuccess) : "0");
  f.Family("orvxia_sync_last_cycle_duration_seconds", "gauge", "How long the last sync cycle took.");
  // The times come from the system clock, which can be set back during a cycle. An end at or
  // before the start therefore counts as zero, "0.000", and not as a negative duration; a start at
  // 10 s and an end at 12.25 s give "2.250".
  const auto took = last && last->ended > last->started ? last->ended - last->started
                                                        : std::chrono::system_clock::duration::zero();
  f.Sample("orvxia_sync_last_cycle_duration_seconds", decimalSeconds(took));
  f.Family("orvxia_sync_objects_read", "gauge", "Objects the last sync cycle read from the directory, by type.");
  // Before the first cycle a default ReadCounts stands in, so the three samples are still written.
  const sync::ReadCounts read = last ? last->read : sync::ReadCounts{};
  f.Sample("orvxia_sync_objects_read{type=\"ou\"}", read.ous);
  f.Sample("orvxia_sync_objects_read{type=\"user\"}", read.users);
  f.Sample("orvxia_sync_objects_read{type=\"group\"}", read.groups);
  f.Family("orvxia_sync_records_sent_total", "counter",
           "Records sent to the cloud since the agent started, by operation.");
  f.Sample("orvxia_sync_records_sent_total{op=\"mod\"}", in.sync.totals.sentMod);
  f.Sample("orvxia_sync_records_sent_total{op=\"del\"}", in.sync.totals.sentDel);
  if (in.store) {
    f.Family("orvxia_sync_stored_objects", "gauge", "Objects in the agent's store.");
    f.Sample("orvxia_sync_stored_objects", in.store->stored);
    f.Family("orvxia_sync_unacknowledged_objects", "gauge", "Stored objects the cloud has not acknowledged yet.");
    f.Sample("orvxia_sync_unacknowledged_objects", in.store->unacknowledged);
  }
  f.Family("orvxia_sync_held_deletions", "gauge", "Deletions the deletion guard held in the last sync cycle.");
  f.Sample("orvxia_sync_held_deletions", last ? last->heldDeletions : 0);
  f.Family("orvxia_sync_held_users", "gauge",
           "Users the last sync cycle held back because their stored values cannot be imported.");
  f.Sample("orvxia_sync_held_users", last ? last->heldUserCount : 0);
  return f.Take();
}

std::string MetricsFilePath() { return utils::GetDataFolder("metrics/orvxia.prom"); }

// The folder is asked for at every write, not just at the start, so one removed while the agent
// runs is made again at the next turn.
Error WriteMetricsFile() {
  // Counts and times only: readable by the collector's account.
  if (Error err = utils::Mkdir(utils::GetDataFolder("metrics"), 0755)) return err;
  return utils::WriteFile(MetricsFilePath(), FormatMetrics(GatherMetrics()), 0644);
}

// Blocks the calling thread until stop is raised. A stop during a write takes effect once that
// write has ended.
void RunMetricsWriter(const std::shared_ptr<AbortSignal>& stop, const MetricsWriterOptions& options) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;  // guarded by mu
  };
  // Shared, because the listener and the stop subscription each hold a copy of poke: the state
  // lives as long as the last copy, even past this function's return.
  auto wake = std::make_shared<Wake>();
  auto poke = [wake] {
    {
      // The flag is set under the mutex, so a poke cannot fall unnoticed between the waiter's
      // check of the flag and its sleep.
      std::lock_guard lock(wake->mu);
      wake->due = true;
    }
    wake->cv.notify_all();
  };
  // Registered before the first write: a cycle that ends during that write leaves due set, and the
  // wait below returns at once.
  sync::GlobalSyncState().SetCycleEndedListener(poke);
  AbortSubscription onStop(stop, poke);
  // A leftover of an interrupted write goes (the start-up's clean-up sees
  // only the data folder itself).
  (void)utils::RemoveLeftoverTempFiles(utils::GetDataFolder("metrics"));
  bool failing = false;
  while (!stop->IsRaised()) {
    Error err;
    // Something thrown while gathering or writing becomes an ordinary error here, so one bad turn
    // does not end the loop.
    if (Error thrown = Guarded([&] { err = WriteMetricsFile(); })) err = thrown;
    if (err) {
      // Only changes are logged: three failed turns and then a good one give one error line and
      // one info line.
      if (!failing) log.Errorf("write metrics file failed: %v", err);
      failing = true;
    } else if (failing) {
      log.Infof("metrics file written again");
      failing = false;
    }
    std::unique_lock lock(wake->mu);
    // The condition filters out spurious wake-ups; a timeout goes on to the next write whatever
    // the flags say. The period counts from the end of the last write.
    wake->cv.wait_for(lock, options.period, [&] { return wake->due || stop->IsRaised(); });
    // Cleared while the lock is still held and before the next gathering. Several cycle ends
    // during one write thus lead to a single further write, and one that comes after this line
    // causes another.
    wake->due = false;
  }
  sync::GlobalSyncState().SetCycleEndedListener(nullptr);
}

void StartMetricsWriter() {
  auto t = StartThread([] {
    // This outer guard covers what the loop's own guard does not, such as a throw while the
    // listener is being set up; left uncaught, it would end the whole process.
    if (Error err = Guarded([] { RunMetricsWriter(utils::ProcessStopCtx()); })) {
      log.Errorf("metrics writer failed: %v", err);
    }
  });
  // The caller gets no error: a thread that could not be started is only logged.
  if (!t.ok()) {
    log.Errorf("start metrics writer failed: %v", t.error());
    return;
  }
  t->detach();
}

}  // namespace orvxia::service
