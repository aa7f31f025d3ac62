// The sync service: a long-lived sync thread that, while the cloud
// connection is up and the device is approved (as its CycleDeps say), runs
// one sync cycle every sync period (at least 90 seconds), hands the cycle's
// jobs through a bounded queue to a consumer thread (sync/consumer.h) that
// sends them in batches of at most 100, and triggers the error-log report
// when one is due.
//
// Cycles never overlap: a cycle starts only after the previous cycle's
// consumer has ended, so two consumers never share the queue. A cycle asked
// for through SyncState::RequestCycle() (sync_now) starts as soon as
// that allows, without waiting for the period.
//
// Before a cycle sends, the deletion guard (sync/delete_guard.h) decides
// whether its deletions go or are held. A read that met continuation
// references (parts of the tree held elsewhere, never followed) holds all
// of its deletions, whatever the guard says.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/abort_signal.h"
#include "base/bounded_queue.h"
#include "base/error.h"
#include "ldap/ldap.h"
#include "sync/consumer.h"
#include "sync/cycle.h"
#include "sync/deps.h"
#include "sync/status.h"

namespace orvxia::sync {

inline constexpr int64_t minimunSyncPeriod = 90;  // seconds
// The referral URLs a cycle's warning names, at most.
inline constexpr size_t kMaxReferralsLogged = 10;

class AgentSyncService {
 public:
  // Every cycle reads with `obj`, and `deps` (whose directory becomes `obj`).
  AgentSyncService(std::shared_ptr<const ldap::Ldap> obj, CycleDeps deps);
  // Every cycle reads with the settings saved when it starts (the
  // directory of `deps` becomes theirs); without settings it reads nothing
  // and fails.
  explicit AgentSyncService(CycleDeps deps);
  ~AgentSyncService();  // waits for a running consumer

  // One cycle. Returns once every job is queued; the consumer goes on alone
  // and reports the cycle's end to the SyncState of its deps.
  Error SyncData();
  // True while the last cycle's consumer is still taking jobs.
  bool ConsumerRunning() const { return consumer_.Running(); }
  // Waits until the last cycle's consumer has ended.
  void WaitConsumer();
  // True when the last cycle found no settings file.
  bool WaitsForSettings() const { return waitsForSettings_; }

  // Where the last cycle's time went.
  const CycleTimings& lastTimings() const { return lastTimings_; }

  // Queues one batch's text on "userAndGroupUpdate"; *queued tells whether
  // it went to a connection that was not ending. The outbox's by default; a test may stand in (set before a cycle).
  Consumer::SendBatchFn SendBatch;

  std::shared_ptr<const ldap::Ldap> Obj;
  BoundedQueue<LMInfo> JobChan{ChanSize};

 private:
  // The cycle's work; *handedOff tells that a consumer took the jobs (and
  // with them the report).
  Error runCycle(CycleReport* report, bool* handedOff);
  // The steps of runCycle, in order. A step that returns an error ends the
  // cycle with it (an empty one: the cycle ended as its report says); one
  // that returns nullopt lets the next step go on.
  //
  // Makes the directory instance from the settings saved when the cycle
  // starts (the reading-saved-settings service only).
  Error useSavedSettings();
  // Reads the directory and the store and decides the jobs (the deletions
  // in `jobs`, the records in `payload`); what the read found goes into the
  // report, and a refused bind ends the cycle as wrong settings.
  std::optional<Error> prepare(SyncPayload& payload, CycleReport* report, std::vector<LMInfo>* jobs);
  // Ends the cycle, sending nothing, when the store holds more objects than
  // the cloud takes.
  std::optional<Error> checkObjectLimit(CycleReport* report);
  // What ends a cycle's hand-over early, on both sides: the signal, and
  // what the sync thread says about why.
  struct HandOverEnd {
    std::shared_ptr<AbortSignal> signal;
    std::shared_ptr<StopReason> why;
  };
  // Starts the cycle's consumer (once the last one has ended), which takes
  // the report from here on.
  Result<HandOverEnd> startConsumer(size_t total, int64_t deletions, CycleReport* report);
  // Hands the deletions, then each record as it is made, to the consumer.
  Error handOver(SyncPayload& payload, std::vector<LMInfo>* deletions, size_t total, const HandOverEnd& end);
  // Removes the deletion jobs when the guard holds them or the read met
  // `referrals` (and says so in the log and the report). `stored`: the
  // objects in the store before the cycle.
  void holdDeletionsIfGuarded(CycleReport* report, int64_t stored, const std::vector<std::string>& referrals,
                              std::vector<LMInfo>* jobs);

  CycleDeps deps_;
  Consumer consumer_;  // after JobChan and deps_, which it uses
  CycleTimings lastTimings_;
  // Whether an allowance let this cycle's deletions through (the sync
  // thread's; the consumer is given it).
  bool allowance_ = false;
  bool readsSavedSettings_ = false;
  bool waitsForSettings_ = false;  // the sync thread's
};

// The raised-to-90 sync period of a configured period in seconds.
std::chrono::seconds SyncPeriod(int64_t configured);

struct SyncThreadOptions {
  std::chrono::milliseconds tick{1000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Names the first member of `deps` the sync thread needs and was not given
// (the directory, the options, the log report and the clean-up worker may
// be left out).
Error MissingSyncThreadDeps(const CycleDeps& deps);

// The sync thread's body; returns when the service abort signal is raised
// (at once, after logging it, when MissingSyncThreadDeps names a member).
void RunSyncThread(CycleDeps deps, const SyncThreadOptions& options = {});

// Wakes the sync thread now instead of at its next tick; called when the
// cloud connection comes up, so that a cycle due then starts at once.
void WakeSyncThread();

// Starts the sync thread, detached, unless one is already running (an
// activation while syncing must not start a second one).
void StartSyncThread(CycleDeps deps);

}  // namespace orvxia::sync
