#include "sync/scheduler.h"

#include <mutex>
#include <new>
#include <utility>

#include "base/format.h"
#include "base/guard.h"
#include "base/heartbeat.h"
#include "base/wake_ups.h"
#include "directorymessage/directorymessage.h"
#include "ldap/config.h"
#include "sync/delete_guard.h"
#include "ldap/ldap.h"
#include "logger/report.h"
#include "srp/srp.h"
#include "sync/background_jobs.h"
#include "sync/change_feed.h"
#include "sync/cycle_gate.h"
#include "sync/log.h"

namespace orvxia::sync {

AgentSyncService::AgentSyncService(std::shared_ptr<const ldap::Ldap> obj, CycleDeps deps)
    : SendBatch([outbox = deps.outbox](std::string text, bool* queued) {
        return outbox->Send(directorymessage::ChannelUserAndGroupUpdate, std::move(text), queued);
      }),
      Obj(std::move(obj)),
      deps_(std::move(deps)),
      consumer_({.queue = &JobChan,
                 .sendBatch = [this](std::string text, bool* queued) { return SendBatch(std::move(text), queued); },
                 .outbox = deps_.outbox,
                 .state = deps_.state,
                 .abort = deps_.abort,
                 .ended = [this] { deps_.gate->LeaveCycle(); }}) {
  deps_.directory = Obj;
}
AgentSyncService::AgentSyncService(CycleDeps deps) : AgentSyncService(nullptr, std::move(deps)) {
  readsSavedSettings_ = true;
}

AgentSyncService::~AgentSyncService() { WaitConsumer(); }

void AgentSyncService::WaitConsumer() { consumer_.Join(); }

Error AgentSyncService::SyncData() {
  // A plan that reads now describes this cycle: it goes first.
  if (!deps_.gate) return MissingSyncThreadDeps(deps_);
  if (!deps_.gate->EnterCycle(deps_.abort())) return Error("the service is stopping");
  channelLog.Infof("Start Sync Data");
  CycleReport report;
  report.started = deps_.state->CycleStarted();
  bool handedOff = false;
  // On every way out, a throw too; a consumer that took the jobs leaves it
  // when it ends.
  struct LeftUnlessHandedOff {
    const bool& handedOff;
    CycleGate& gate;
    ~LeftUnlessHandedOff() {
      if (!handedOff) gate.LeaveCycle();
    }
  } leaves{handedOff, *deps_.gate};
  Error err = runCycle(&report, &handedOff);
  if (!handedOff) {
    if (err) {  // a failure outranks what the cycle saw before it
      report.result = kCycleError;
      report.error = err.text();
    }
    report.ended = std::chrono::system_clock::now();
    deps_.state->CycleEnded(std::move(report));
  }
  return err;
}

namespace {

// What the cycle leaves (the store view, what is left of the records) is
// freed on the clean-up worker, on every way out: the sync thread is done
// with it, and on a large directory freeing it costs more than a quiet
// cycle's own work after the read. The password helpers end here first.
struct FreedOnWorker {
  JobQueue* cleanup;
  std::shared_ptr<SyncPayload> payload;
  ~FreedOnWorker() {
    payload->StopImports();
    // A full queue (or no worker, or no memory for the job) gives the
    // job back: freed right here.
    if (!cleanup) return;
    try {
      (void)cleanup->Post([leftovers = std::move(payload)] {});
    } catch (const std::bad_alloc&) {
    }
  }
};

// What the read found besides the jobs, into the report.
void ReportRead(const SyncPayload& payload, CycleReport* report) {
  report->read = payload.readCounts();
  report->heldUserCount = static_cast<int64_t>(payload.heldUsers().size());
  for (const auto& held : payload.heldUsers()) {
    if (report->heldUsers.size() == kMaxHeldUserNames) break;
    report->heldUsers.push_back(held.name);
  }
  if (payload.groupLoop()) {
    report->result = kCycleGroupLoop;
    report->error = "group loop detected, not synced ...";
  }
}

}  // namespace

Error AgentSyncService::runCycle(CycleReport* report, bool* handedOff) {
  if (readsSavedSettings_) {
    if (Error err = useSavedSettings()) return err;
  }
  std::vector<LMInfo> jobs;  // the deletions; the users and groups stream from `payload`
  FreedOnWorker owner{deps_.cleanup, std::make_shared<SyncPayload>(*Obj, deps_)};
  SyncPayload& payload = *owner.payload;
  if (auto end = prepare(payload, report, &jobs)) return *end;
  if (auto end = checkObjectLimit(report)) return *end;
  holdDeletionsIfGuarded(report, payload.storedBefore(), payload.referrals(), &jobs);
  const size_t total = jobs.size() + payload.PendingRecords();
  if (total == 0) {
    if (allowance_ && report->result == kCycleOk) UseUpDeletionAllowance();  // nothing to send: all of it is out
    return {};
  }
  auto ends = startConsumer(total, static_cast<int64_t>(jobs.size()), report);
  if (!ends.ok()) return ends.error();
  *handedOff = true;
  UpdateSyncingStatus(*deps_.outbox, directorymessage::StatusSyncing);
  payload.ReleaseStoreView();  // after the status: freeing it is no reason to keep the cloud waiting
  return handOver(payload, &jobs, total, *ends);
}

Error AgentSyncService::useSavedSettings() {
  // What set_ldap_info saved (or reset_ldap_info removed) since the last
  // cycle counts from this one on.
  if (!deps_.savedSettings || !deps_.settingsSaved) return MissingSyncThreadDeps(deps_);
  auto saved = deps_.savedSettings();
  waitsForSettings_ = !saved.ok() && !deps_.settingsSaved();
  if (!saved.ok()) {
    channelLog.Warnf("%v", saved.error());
    return saved.error();
  }
  Obj = *saved;
  deps_.directory = Obj;
  return {};
}

std::optional<Error> AgentSyncService::prepare(SyncPayload& payload, CycleReport* report,
                                               std::vector<LMInfo>* jobs) {
  Error err = payload.Prepare(jobs);
  lastTimings_ = payload.timings();
  ReportRead(payload, report);
  if (!err) {
    channelLog.Infof(
        "Sync data ready: %d jobs (directory read %v, password import %v, store writes %v, conversion %v)",
        jobs->size() + payload.PendingRecords(), lastTimings_.directoryRead, lastTimings_.passwordImport,
        lastTimings_.storeWrites, lastTimings_.conversion);
    return std::nullopt;
  }
  // A refused bind is wrong settings; a directory that did not answer in
  // time (or an aborted read) is not, and the next cycle tries again.
  if (err.text().find("failed to bind ldap") != std::string::npos && !err.Is(ldap::ErrDirectoryTimeout) &&
      !err.Is(ldap::ErrDirectoryAborted)) {
    UpdateSyncingStatus(*deps_.outbox, directorymessage::StatusInvalidLdapInfo);
    channelLog.Warnf("get request data failed: %v", err);
    report->result = kCycleError;
    report->error = err.text();
    return Error();
  }
  channelLog.Errorf("get request data failed: %v", err);
  return err;
}

std::optional<Error> AgentSyncService::checkObjectLimit(CycleReport* report) {
  auto count = deps_.store()->GetObjectNum();
  if (!count.ok()) {
    channelLog.Errorf("get db object num failed: %v", count.error());
    return count.error();
  }
  if (*count <= ObjectLimitation) return std::nullopt;
  channelLog.Errorf("the number of objects(%v) exceeds the limitation(%v)", *count, ObjectLimitation);
  UpdateSyncingStatus(*deps_.outbox, directorymessage::StatusExceedMaxSumLimit);
  report->result = kCycleOverLimit;
  report->error = Sprintf("the number of objects(%v) exceeds the limitation(%v)", *count, ObjectLimitation);
  return Error();
}

Result<AgentSyncService::HandOverEnd> AgentSyncService::startConsumer(size_t total, int64_t deletions,
                                                                      CycleReport* report) {
  WaitConsumer();  // never two consumers on one queue
  while (JobChan.Pop(nullptr, std::chrono::seconds(0))) {
  }  // what a failed consumer left behind belongs to no cycle
  // Ends this cycle's hand-over, on both sides, when the service stops, the
  // consumer fails or the records stop coming: neither a full queue nor an
  // empty one holds a thread. The subscription lives as long as the consumer.
  HandOverEnd end{std::make_shared<AbortSignal>(), std::make_shared<StopReason>()};
  auto stopping = std::make_shared<AbortSubscription>(deps_.abort(), [signal = end.signal] { signal->Raise(); });
  ConsumerCycle cycle{.total = total,
                      .allowance = allowance_,
                      .deletions = deletions,
                      .records = end.signal,
                      .stopping = std::move(stopping),
                      .why = end.why};
  if (Error err = consumer_.Start(std::move(cycle), report)) {
    channelLog.Errorf("start consumer failed: %v", err);
    return err;
  }
  return end;
}

Error AgentSyncService::handOver(SyncPayload& payload, std::vector<LMInfo>* deletions, size_t total,
                                 const HandOverEnd& end) {
  // Whatever ends the hand-over early (a stop, a failed consumer, a throw
  // while a record is made) also ends the consumer's wait.
  struct EndsTheWaitUnlessDone {
    std::shared_ptr<AbortSignal> signal;
    bool done = false;
    ~EndsTheWaitUnlessDone() {
      if (!done) signal->Raise();
    }
  } handOver{end.signal};
  // The jobs go over in runs of a batch: one hand-over (and one wake-up of
  // the consumer) per batch, not per record.
  size_t pushed = 0;
  bool open = true;
  auto handOverRun = [&](std::vector<LMInfo>* run) {
    BeatThisThread();  // a full queue waits for the consumer, whose sends have their own limit
    const size_t before = run->size();
    open = JobChan.PushAll(run, end.signal) == QueueWait::kOk;
    pushed += before - run->size();
  };
  handOverRun(deletions);
  *deletions = std::vector<LMInfo>();
  std::vector<LMInfo> run;
  run.reserve(PackageSize);
  try {
    for (LMInfo job; open && payload.NextRecord(&job);) {
      run.push_back(std::move(job));
      if (run.size() == PackageSize) handOverRun(&run);
    }
  } catch (...) {
    if (open) handOverRun(&run);  // the records made before the throw still go, as one by one they went
    throw;
  }
  if (open) handOverRun(&run);
  handOver.done = pushed == total;
  lastTimings_ = payload.timings();
  if (const Error& err = payload.recordError()) {
    // A user's password work failed while the records went out: what was
    // sent stays sent, the rest goes again next cycle.
    channelLog.Errorf("get request data failed: %v", err);
    std::lock_guard lock(end.why->mu);
    end.why->text = err.text();
    return err;  // the hand-over's end raises the signal after this
  }
  return {};
}

void AgentSyncService::holdDeletionsIfGuarded(CycleReport* report, int64_t stored,
                                              const std::vector<std::string>& referrals,
                                              std::vector<LMInfo>* jobs) {
  allowance_ = false;
  DeletionCounts counts;
  counts.snapshotUsers = report->read.users;
  counts.snapshotGroups = report->read.groups;
  counts.stored = stored;
  for (const auto& job : *jobs) counts.deletions += job.Info.Operation == directorymessage::OpDel ? 1 : 0;
  bool held = false;
  if (!referrals.empty()) {
    // What lies behind a referral was not read: an object missing from
    // this read may well be there. Whatever the guard's settings, nothing
    // is deleted (and no allowance is spent on it).
    std::string urls;
    for (size_t i = 0; i < referrals.size() && i < kMaxReferralsLogged; ++i) urls += (i ? ", " : "") + referrals[i];
    channelLog.Warnf("directory read incomplete: %v referral(s) not followed (%s): deletions held", referrals.size(),
                     urls);
    held = true;
  } else {
    Error problem;
    held = DecideDeletions(counts, &problem, &allowance_);
    if (problem) channelLog.Errorf("deletion guard: %v", problem);
    if (held) {
      channelLog.Warnf(
          "deletions held: %v of %v stored objects would be deleted; allow them with 'orvxiactl allow-deletions'",
          counts.deletions, counts.stored);
    }
  }
  if (!held) {
    SyncPayload::ForgetDeleted(*deps_.names, *jobs);  // they go: the names go with them
    return;
  }
  report->heldDeletions = counts.deletions;
  std::erase_if(*jobs, [](const LMInfo& job) { return job.Info.Operation == directorymessage::OpDel; });
}

std::chrono::seconds SyncPeriod(int64_t configured) {
  return std::chrono::seconds(configured < minimunSyncPeriod ? minimunSyncPeriod : configured);
}

namespace {

// Wake-ups of the sync thread by events (the cloud connection came up).
WakeUps& Wakeup() {
  static WakeUps w;
  return w;
}

}  // namespace

void WakeSyncThread() { Wakeup().Wake(); }

namespace {

// The verifiers' precomputed table takes tens of milliseconds to build:
// built beside, while the cloud connection comes up, so that neither a
// cycle due on that event nor its directory read waits for it (the first
// verifier does, if it comes sooner).
class SrpWarmUp {
 public:
  SrpWarmUp() {
    if (!thread_.ok()) Run();
  }
  ~SrpWarmUp() {
    if (thread_.ok() && thread_->joinable()) thread_->join();
  }
  SrpWarmUp(const SrpWarmUp&) = delete;
  SrpWarmUp& operator=(const SrpWarmUp&) = delete;

 private:
  static void Run() {
    if (Error err = Guarded([] { (void)srp::KnownGroups(); })) channelLog.Warnf("SRP groups not ready: %v", err);
  }
  Result<std::thread> thread_ = StartThread(Run);
};

}  // namespace

Error MissingSyncThreadDeps(const CycleDeps& deps) {
  const std::pair<const char*, bool> required[] = {
      {"store", bool(deps.store)},
      {"names", deps.names != nullptr},
      {"outbox", deps.outbox != nullptr},
      {"state", deps.state != nullptr},
      {"abort", bool(deps.abort)},
      {"savedSettings", bool(deps.savedSettings)},
      {"settingsSaved", bool(deps.settingsSaved)},
      {"cloudConnected", bool(deps.cloudConnected)},
      {"deviceApproved", bool(deps.deviceApproved)},
      {"gate", deps.gate != nullptr},
  };
  for (const auto& [name, set] : required) {
    if (!set) return Errorf("the sync thread's dependencies lack %s", std::string(name));
  }
  return {};
}

void RunSyncThread(CycleDeps deps, const SyncThreadOptions& options) {
  channelLog.Infof("[syncThread] start");
  if (Error err = MissingSyncThreadDeps(deps)) {
    channelLog.Errorf("[syncThread] %v", err);
    return;
  }
  // The settings themselves are read by each cycle; only the period is
  // taken here (without settings: the smallest).
  ldap::Config cfg;
  (void)ldap::LoadConfig(&cfg);
  AgentSyncService service(deps);
  const std::chrono::seconds period = SyncPeriod(cfg.SyncPeriod);
  channelLog.Infof("Sync period: %v", period);
  deps.state->SetPeriod(period);
  auto last = options.now() - period - std::chrono::seconds(1);
  SyncState& state = *deps.state;
  // The schedule in the steady clock, whatever clock the options give.
  auto publishSchedule = [&] {
    state.SetNextCycle(std::chrono::steady_clock::now() + (last + period - options.now()));
  };
  publishSchedule();
  SrpWarmUp warming;
  // Directory changes ask for cycles (as sync_now does) while this thread
  // runs; the feed's thread ends with it.
  ChangeFeedOptions feedOptions;
  feedOptions.state = deps.state;
  ChangeFeedThread feed(feedOptions);
  // Checks at once, then after every tick and every wake-up: a cycle that
  // is due when the thread starts or the connection comes up starts then.
  uint64_t seen = Wakeup().Count();
  do {
    BeatThisThread();
    if (!deps.cloudConnected()) continue;
    const auto now = options.now();
    // Settings saved after a cycle found none are used at once.
    const bool due = now - last >= period || state.CycleRequested() ||
                     (service.WaitsForSettings() && deps.settingsSaved());
    if (due && deps.deviceApproved() && !service.ConsumerRunning()) {
      // A cycle that throws has failed like one that returns an error: the
      // next period tries again.
      if (Error err = Guarded([&] { (void)service.SyncData(); })) channelLog.Errorf("sync cycle failed: %v", err);
      last = now;
      publishSchedule();
    }
    if (logger::NeedReport() && deps.sendLogReport) {
      if (Error err = Guarded(deps.sendLogReport)) channelLog.Errorf("send log report failed: %v", err);
    }
  } while (!Wakeup().WaitFor(options.tick, &seen, deps.abort()));
  state.SetNextCycle(std::nullopt);
  channelLog.Infof("[syncThread] stopped");
}

namespace {
std::atomic<bool> syncThreadRunning{false};
}

void StartSyncThread(CycleDeps deps) {
  if (syncThreadRunning.exchange(true)) {
    channelLog.Infof("sync thread already running");
    return;
  }
  auto t = StartThread([deps = std::move(deps)]() mutable {
    // The watchdog check follows this thread from here: it ends as told
    // when the service abort signal it ran under was raised, else it died.
    const auto abort = deps.abort();
    Heartbeat& beat = SyncThreadHeartbeat();
    HeartbeatScope scope(&beat);
    beat.Started();
    if (Error err = Guarded([&deps] { RunSyncThread(std::move(deps)); })) {
      channelLog.Errorf("[syncThread] failed: %v", err);
    }
    beat.Ended(abort->IsRaised());
    syncThreadRunning = false;
  });
  if (!t.ok()) {
    channelLog.Errorf("[syncThread] start failed: %v", t.error());
    syncThreadRunning = false;
    return;
  }
  t->detach();
}

}  // namespace orvxia::sync
