#include "sync/change_feed.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/abort_signal.h"
#include "base/guard.h"
#include "base/json.h"
#include "base/wake_ups.h"
#include "ldap/ldap.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "sync/log.h"
#include "sync/scheduler.h"
#include "sync/status.h"

namespace orvxia::sync {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr char kSwitchFile[] = "change_feed";

std::atomic<ChangeFeedState> stateNow{ChangeFeedState::kOff};

struct StatusHolder {
  std::mutex mu;
  ChangeFeedStatus status;  // guarded by mu
  StatusHolder() {
    status.since = system_clock::now();
    status.reason = "the sync has not started";
  }
};

StatusHolder& Holder() {
  static StatusHolder h;
  return h;
}

WakeUps& Wake() {
  static WakeUps w;
  return w;
}

std::mutex switchLock;  // every write of the switch file

}  // namespace

ChangeFeedState GetChangeFeedState() { return stateNow.load(); }

ChangeFeedStatus GetChangeFeedStatus() {
  std::lock_guard lock(Holder().mu);
  return Holder().status;
}

void SetChangeFeedState(ChangeFeedState s, std::string reason) {
  std::lock_guard lock(Holder().mu);
  auto& st = Holder().status;
  if (st.state != s) st.since = system_clock::now();
  st.state = s;
  st.reason = std::move(reason);
  stateNow.store(s);
}

void CountChangeNotifications(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(Holder().mu);
  Holder().status.notifications += n;
  Holder().status.lastNotification = system_clock::now();
}

const char* ChangeFeedText(ChangeFeedState s) {
  switch (s) {
    case ChangeFeedState::kLive:
      return "live";
    case ChangeFeedState::kConnecting:
      return "connecting";
    case ChangeFeedState::kUnavailable:
      return "unavailable";
    case ChangeFeedState::kOff:
      break;
  }
  return "off";
}

bool ChangeFeedEnabled(Error* problem) {
  const std::string path = utils::GetDataFolder(kSwitchFile);
  if (!utils::IsFileExist(path)) return true;
  auto text = utils::ReadFile(path);
  if (!text.ok()) {
    if (problem && utils::IsFileExist(path)) *problem = Errorf("read %v failed: %v", kSwitchFile, text.error());
    return true;
  }
  auto j = ParseJson(*text);
  if (!j.ok() || !j->is_object()) {
    if (problem) *problem = Errorf("%v is not a JSON object; the change feed stays on", kSwitchFile);
    return true;
  }
  const auto it = j->find("enabled");
  if (it == j->end() || !it->is_boolean()) {
    if (problem) *problem = Errorf("%v has no boolean \"enabled\"; the change feed stays on", kSwitchFile);
    return true;
  }
  return it->get<bool>();
}

Error SetChangeFeedEnabled(bool enabled) {
  {
    std::lock_guard lock(switchLock);
    Json j = Json::object();
    j["enabled"] = enabled;
    if (Error err = utils::WriteFile(utils::GetDataFolder(kSwitchFile), DumpJson(j, 4), 0600)) {
      return Errorf("write %v failed: %v", kSwitchFile, err);
    }
  }
  WakeChangeFeed();
  return {};
}

void WakeChangeFeed() { Wake().Wake(); }

struct ChangeFeedThread::Impl {
  ChangeFeedOptions options;
  // Raised when the owner goes. Not the service's signal: that one is
  // replaced at each start of the cloud channel, and the sync thread that
  // owns the feed ends on it (ending the feed with it).
  std::shared_ptr<AbortSignal> stop = std::make_shared<AbortSignal>();
  std::string switchProblem;  // the one logged; said again only when it changes
  Result<std::thread> thread{Error("not started")};

  explicit Impl(ChangeFeedOptions o) : options(o) {}

  // Waits `d` or until woken or stopped; true when stopped.
  bool Pause(milliseconds d, uint64_t* seen) { return Wake().WaitFor(d, seen, stop); }

  // Why no feed should run now; nullopt when one should.
  std::optional<std::string> OffReason() {
    Error problem;
    const bool enabled = ChangeFeedEnabled(&problem);
    const std::string text = problem ? problem.text() : std::string();
    if (text != switchProblem && !text.empty()) log.Warnf("change feed: %v", text);
    switchProblem = text;
    if (!enabled) return std::string("turned off ('orvxiactl set-change-feed --on' turns it on)");
    const std::string status = utils::GetDeviceStatus();
    if (status != utils::kStatusApproved) return "the device status is \"" + status + "\", not \"approved\"";
    if (!utils::IsFileExist(utils::GetDataFolder("config"))) return std::string("no directory settings");
    return std::nullopt;
  }

  SyncState& State() const { return options.state ? *options.state : GlobalSyncState(); }

  bool CycleRunning() const {
    const auto v = State().Get();
    return v.running || v.requested;
  }

  // The hook into the scheduler: a request as sync_now makes it.
  void RequestCycle() const {
    (void)State().RequestCycle();
    WakeSyncThread();
  }

  void Run();

 private:
  // Run's steps, over the state below (the feed's thread alone).
  bool PauseUntil(steady_clock::time_point until, const uint64_t* generation);
  void SayUnavailable(const std::string& reason);
  void GoOff(const std::string& reason);
  void WaitAfterFailedOpen(const Error& failure, uint64_t generation);
  // Takes the feed's notifications until it ends, the settings change or
  // the feed is turned off.
  void Listen(ldap::FeedSession& feed, uint64_t generation);
  void WaitAfterEnd(const Error& end, uint64_t generation);

  uint64_t seen = 0;  // the wake-up count already handled
  ldap::FeedBackoff backoff;
  std::string warnedUnavailable;  // the reason of the fallback already logged
  bool dropped = false;           // a live feed lost its connection: a cycle once it is back
  std::optional<std::string> offLogged;
};

namespace {
constexpr std::chrono::milliseconds kOverduePoll{200};
}  // namespace

// Waits until `until`, the stop, or (when `generation` is given) new
// settings, the switch or the device status; true when stopped.
bool ChangeFeedThread::Impl::PauseUntil(steady_clock::time_point until, const uint64_t* generation) {
  while (!stop->IsRaised() && steady_clock::now() < until &&
         (!generation || (ldap::SettingsGeneration() == *generation && !OffReason()))) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
    if (Pause(std::min(left, options.tick), &seen)) break;
  }
  return stop->IsRaised();
}

void ChangeFeedThread::Impl::SayUnavailable(const std::string& reason) {
  log.Warnf("change feed unavailable: %v; changes wait for the sync period (retry every %v)", reason,
            std::chrono::duration_cast<std::chrono::seconds>(options.retryUnavailable));
  warnedUnavailable = reason;
  SetChangeFeedState(ChangeFeedState::kUnavailable, reason);
}

void ChangeFeedThread::Impl::GoOff(const std::string& reason) {
  if (offLogged != reason) log.Infof("change feed off: %v", reason);
  offLogged = reason;
  SetChangeFeedState(ChangeFeedState::kOff, reason);
  dropped = false;
  warnedUnavailable.clear();
  backoff.Reset();
}

void ChangeFeedThread::Impl::WaitAfterFailedOpen(const Error& failure, uint64_t generation) {
  milliseconds wait{0};
  if (failure.Is(ldap::ErrFeedUnavailable)) {
    const std::string reason = failure.text();
    if (warnedUnavailable != reason) {
      SayUnavailable(reason);
    } else {
      SetChangeFeedState(ChangeFeedState::kUnavailable, reason);
    }
    wait = options.retryUnavailable;
    backoff.Reset();
  } else {
    SetChangeFeedState(ChangeFeedState::kConnecting, "cannot open the feed: " + failure.text());
    wait = backoff.Next();
  }
  // New settings, the switch or the status cut the wait short.
  (void)PauseUntil(steady_clock::now() + wait, &generation);
}

void ChangeFeedThread::Impl::WaitAfterEnd(const Error& end, uint64_t generation) {
  if (end.Is(ldap::ErrFeedUnavailable)) {
    SayUnavailable(end.text());
    (void)PauseUntil(steady_clock::now() + options.retryUnavailable, &generation);
    return;
  }
  log.Warnf("change feed: %v; reconnecting", end);
  SetChangeFeedState(ChangeFeedState::kConnecting, end.text());
  dropped = true;
  (void)PauseUntil(steady_clock::now() + backoff.Next(), nullptr);
}

void ChangeFeedThread::Impl::Listen(ldap::FeedSession& feed, uint64_t generation) {
  ldap::FeedTrigger trigger(options.trigger);
  if (feed.refreshed() > 0) {
    CountChangeNotifications(feed.refreshed());
    trigger.Notify(steady_clock::now());
  }
  // The changes of the gap while the feed was down.
  if (dropped) RequestCycle();
  dropped = false;
  while (!stop->IsRaised()) {
    if (ldap::SettingsGeneration() != generation) {
      log.Infof("change feed: the directory settings changed; reopening");
      return;
    }
    if (OffReason()) return;
    milliseconds wait = options.tick;
    if (auto at = trigger.NextCheck()) {
      wait = std::clamp(std::chrono::duration_cast<milliseconds>(*at - steady_clock::now()), milliseconds(0),
                        options.tick);
      // A burst whose time has come waits for the running (or requested)
      // cycle, which may take long (a cloud link that is down keeps a
      // request waiting): look again now and then, never in a busy loop.
      if (wait < kOverduePoll && CycleRunning()) wait = std::min(options.tick, kOverduePoll);
    }
    auto got = feed.Wait(wait);
    if (stop->IsRaised()) return;
    if (!got.ok()) {
      if (trigger.Pending()) RequestCycle();  // what came before the end
      WaitAfterEnd(got.error(), generation);
      return;
    }
    if (*got > 0) {
      CountChangeNotifications(*got);
      trigger.Notify(steady_clock::now());
    }
    if (trigger.Due(steady_clock::now(), CycleRunning())) RequestCycle();
  }
}

void ChangeFeedThread::Impl::Run() {
  seen = Wake().Count();
  while (!stop->IsRaised()) {
    if (auto off = OffReason()) {
      GoOff(*off);
      if (Pause(options.tick, &seen)) break;
      continue;
    }
    offLogged.reset();
    const uint64_t generation = ldap::SettingsGeneration();
    auto settings = ldap::UseSavedSettings();
    if (!settings.ok()) {
      SetChangeFeedState(ChangeFeedState::kOff, settings.error().text());
      if (Pause(options.tick, &seen)) break;
      continue;
    }
    if (GetChangeFeedState() != ChangeFeedState::kUnavailable) {
      SetChangeFeedState(ChangeFeedState::kConnecting, dropped ? GetChangeFeedStatus().reason : "opening the feed");
    }
    auto feed = ldap::FeedSession::Open(**settings, stop);
    if (stop->IsRaised()) break;
    if (!feed.ok()) {
      WaitAfterFailedOpen(feed.error(), generation);
      continue;
    }
    if (!warnedUnavailable.empty()) log.Infof("change feed available again");
    warnedUnavailable.clear();
    backoff.Reset();
    SetChangeFeedState(ChangeFeedState::kLive, "");
    log.Infof("change feed live on %v", (*settings)->BaseDn);
    Listen(*feed, generation);
  }
  SetChangeFeedState(ChangeFeedState::kOff, "the sync is stopping");
}

ChangeFeedThread::ChangeFeedThread(ChangeFeedOptions options) : impl_(new Impl(options)) {
  impl_->thread = StartThread([impl = impl_] {
    if (Error err = Guarded([impl] { impl->Run(); })) {
      log.Errorf("change feed failed: %v", err);
      SetChangeFeedState(ChangeFeedState::kOff, "the feed's thread failed: " + err.text());
    }
  });
  if (!impl_->thread.ok()) log.Errorf("change feed: start failed: %v", impl_->thread.error());
}

ChangeFeedThread::~ChangeFeedThread() {
  impl_->stop->Raise();
  if (impl_->thread.ok() && impl_->thread->joinable()) impl_->thread->join();
  delete impl_;
}

}  // namespace orvxia::sync
