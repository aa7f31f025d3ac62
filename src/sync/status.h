// What the sync service tells the control socket: whether a cycle runs,
// when the next one is due, what the last one did, and the requests for a
// cycle now (sync_now).
//
// A cycle runs from its start until its consumer has queued the last batch
// (or, without jobs, until the cycle returns); only then is it the last
// cycle. Times are wall-clock (UTC) for the report and steady for the
// schedule.
//
// Threads: written by the sync thread and the consumer, read by control
// socket handlers; one lock of this module guards it, held only to copy
// values in or out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sync/cycle.h"

namespace orvxia::sync {

// The results of a cycle.
inline constexpr char kCycleOk[] = "ok";
inline constexpr char kCycleError[] = "error";
inline constexpr char kCycleOverLimit[] = "over-limit";
inline constexpr char kCycleGroupLoop[] = "group-loop";

// At most this many held user names are kept per cycle.
inline constexpr size_t kMaxHeldUserNames = 100;

// {"ous", "users", "groups"}: what a cycle (or a plan) read.
Json ReadCountsJson(const ReadCounts& read);

struct CycleReport {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  std::string result = kCycleOk;
  std::string error;  // "" when ok
  ReadCounts read;
  int64_t sentMod = 0;
  int64_t sentDel = 0;
  int64_t heldDeletions = 0;
  std::vector<std::string> heldUsers;  // names, at most kMaxHeldUserNames
  int64_t heldUserCount = 0;           // all of them, also past the names kept

  // {"started","ended","result","error","read":{"ous","users","groups"},
  //  "sent":{"mod","del"},"held_deletions","held_users","held_user_count"}
  Json ToJson() const;
};

// RFC 3339 in UTC with milliseconds: "2026-12-15T08:00:57.123Z". The
// texts of one clock compare as the times do.
std::string FormatUtc(std::chrono::system_clock::time_point t);

class SyncState {
 public:
  // Asks for a cycle as soon as the running one (if any) has ended. Returns
  // the time the request was taken: the cycle that serves it starts at that
  // time or later, every cycle that started before it started earlier.
  std::chrono::system_clock::time_point RequestCycle();
  bool CycleRequested() const;

  // A cycle starts: it serves the pending request, if any. Returns its
  // start time (never before the request it serves).
  std::chrono::system_clock::time_point CycleStarted();
  // The cycle has ended; it becomes the last cycle.
  void CycleEnded(CycleReport report);

  // When the next cycle is due (steady clock); nullopt when no sync thread
  // runs.
  void SetNextCycle(std::optional<std::chrono::steady_clock::time_point> due);

  // The sync thread runs with this period (from its start; kept after it
  // ends, so that an answer can still say what the period was).
  void SetPeriod(std::chrono::seconds period);

  // Called after every cycle's end, without this object's lock held (the
  // metrics file and the service manager's status line follow cycles).
  // One listener; an empty function removes it.
  void SetCycleEndedListener(std::function<void()> listener);

  // Since the process started.
  struct Totals {
    std::map<std::string, int64_t> cycles;  // by result
    int64_t sentMod = 0;
    int64_t sentDel = 0;
  };

  struct View {
    bool running = false;
    bool requested = false;
    std::optional<std::chrono::steady_clock::time_point> nextCycle;
    std::optional<CycleReport> last;
    // When the last cycle with the result "ok" ended.
    std::optional<std::chrono::system_clock::time_point> lastSuccess;
    std::optional<std::chrono::seconds> period;
    Totals totals;
  };
  View Get() const;

 private:
  mutable std::mutex mu_;
  bool running_ = false;                                   // guarded by mu_
  bool requested_ = false;                                 // guarded by mu_
  std::chrono::system_clock::time_point lastRequest_{};    // guarded by mu_
  std::chrono::system_clock::time_point lastStart_{};      // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> next_;  // guarded by mu_
  std::optional<CycleReport> last_;                        // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> lastSuccess_;  // guarded by mu_
  std::optional<std::chrono::seconds> period_;             // guarded by mu_
  Totals totals_;                                          // guarded by mu_
  std::function<void()> listener_;                         // guarded by mu_
};

// The process-wide state.
SyncState& GlobalSyncState();

// Seconds until the next cycle (0 when it is due or requested), -1 when no
// cycle is scheduled (no sync thread runs).
int64_t NextCycleInSeconds(const SyncState::View& v,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Seconds since the last successful cycle ended or, when none has since
// the process started, since the process started; never negative.
int64_t LastSuccessAgeSeconds(const SyncState::View& v,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The period a sync runs with: the sync thread's, or the one the directory
// settings give when no sync thread has run (90 s without settings).
std::chrono::seconds EffectiveSyncPeriod(const SyncState::View& v);

// Rows of the store, and those whose acknowledged entryCSN differs from
// the one read (not yet acknowledged). A store that was never made (no
// sqlite.db) counts 0 and is not made here.
struct StoreCounts {
  int64_t stored = 0;
  int64_t unacknowledged = 0;
};
Result<StoreCounts> CountStore();

}  // namespace orvxia::sync
