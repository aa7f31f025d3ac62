/*
 * Tells systemd over the notify socket that the agent is ready, what it is doing, that it is alive
 * and that it is stopping. StartServiceNotifier fills in the options and runs RunNotifier on a
 * detached thread, which polls the status text and the heartbeats until the process stop signal is
 * raised. NotifyStopping sends from its caller's thread, so both paths meet in sdNotify, where one
 * lock and one flag keep the messages in order.
 */
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/guard.h"
#include "logger/logger.h"
#include "utils/device_status.h"
#include "utils/service_abort.h"

namespace orvxia::service {
namespace {

logger::Logger& log = logger::New("lib_service");

bool notifySocketSet() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s && *s;
}

// Once STOPPING=1 is sent nothing follows it: a ping after it would tell
// the service manager the agent still runs as before.
std::mutex sendLock;
bool stopping = false;  // guarded by sendLock

void sdNotify(const std::string& message) {
  std::lock_guard lock(sendLock);
  if (stopping) return;
  // The whole text is compared, so STOPPING=1 must be sent alone, not joined with other lines.
  stopping = message == "STOPPING=1";
  // The environment stays: a child's messages are ignored (NotifyAccess=main).
  const int rc = sd_notify(0, message.c_str());
  // sd_notify returns a negative errno on failure, hence the sign change. The message is dropped,
  // not retried.
  if (rc < 0) log.Warnf("notify the service manager failed: %v", Sprintf("errno %v", -rc));
}

// Whole minutes, rounded down: 59 seconds gives "under 1m ago", 125 minutes gives "2h5m ago".
std::string minutesAgo(std::chrono::system_clock::duration age) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
  if (minutes < 1) return "under 1m ago";
  if (minutes < 60) return std::to_string(minutes) + "m ago";
  return std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m ago";
}

}  // namespace

std::string StatusLine(const std::string& deviceStatus, const std::optional<sync::CycleReport>& last,
                       sync::ChangeFeedState feed, std::chrono::system_clock::time_point now) {
  std::string line = "device " + deviceStatus + "; ";
  if (last) {
    // The wall clock may have been set back since the sync ended; the age then counts as zero
    // instead of negative.
    line += "last sync " + last->result + " " + minutesAgo(now > last->ended ? now - last->ended : now - now);
  } else {
    line += "no sync yet";
  }
  line += std::string("; change feed ") + sync::ChangeFeedText(feed);
  // One line: a device status text may hold anything.
  for (char& c : line) {
    // A newline separates assignments in a notify message, so one inside the text would start a
    // new assignment.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::optional<std::string> WatchdogProblem(const Heartbeat& controlSocket, const Heartbeat& sync,
                                           Heartbeat::Clock::time_point now) {
  if (!controlSocket.started()) return "the " + controlSocket.name() + " is not running";
  if (auto p = controlSocket.Problem(now)) return p;
  return sync.Problem(now);
}

void RunNotifier(const std::shared_ptr<AbortSignal>& stop, const NotifierOptions& o) {
  // Ready once the control socket listens (the store is open and the
  // threads are started before the notifier is).
  while (!o.controlSocket->started()) {
    // Waits at most 20 ms at a time so that READY=1 follows soon after the socket listens. A stop
    // during this wait ends the notifier with nothing sent.
    if (stop->WaitFor(std::min<std::chrono::milliseconds>(o.tick, std::chrono::milliseconds(20)))) return;
  }
  std::string shown = o.statusLine();
  o.send("READY=1\nSTATUS=" + shown);
  using Clock = std::chrono::steady_clock;
  // With a 30 s watchdog a ping is due every 15 s, which leaves room for a late one.
  const auto interval = o.watchdog ? std::chrono::duration_cast<Clock::duration>(*o.watchdog / 2) : Clock::duration{};
  auto nextPing = Clock::now();
  bool withheld = false;
  while (!stop->IsRaised()) {
    const auto now = Clock::now();
    if (const std::string line = o.statusLine(); line != shown) {
      shown = line;
      o.send("STATUS=" + shown);
    }
    if (o.watchdog && now >= nextPing) {
      // Set before the check, so a withheld ping is tried again after half an interval, not at the
      // next tick.
      nextPing = now + interval;
      if (auto problem = WatchdogProblem(*o.controlSocket, *o.sync)) {
        if (!withheld) log.Errorf("watchdog ping withheld: %v", *problem);
        withheld = true;
      } else {
        if (withheld) log.Infof("watchdog pings resume");
        withheld = false;
        o.send("WATCHDOG=1");
      }
    }
    auto wait = std::chrono::duration_cast<Clock::duration>(o.tick);
    // Sleeps until the tick or the next ping, whichever is sooner: 300 ms when the tick is 1 s and
    // a ping is due in 300 ms. The deadline may already have passed, so the wait is held at zero
    // or more.
    if (o.watchdog) wait = std::min(wait, std::max(Clock::duration::zero(), nextPing - Clock::now()));
    if (stop->WaitFor(wait)) return;
  }
}

void StartServiceNotifier() {
  if (!notifySocketSet()) return;
  NotifierOptions o;
  o.send = sdNotify;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    o.watchdog = std::chrono::microseconds(usec);
    log.Infof("watchdog interval %v: pinged every %v", std::chrono::microseconds(usec),
              std::chrono::microseconds(usec / 2));
  }
  o.statusLine = [] {
    return StatusLine(utils::GetDeviceStatus(), sync::GlobalSyncState().Get().last,
                      sync::GetChangeFeedState(), std::chrono::system_clock::now());
  };
  // The options move into the closure because the detached thread outlives this call.
  auto t = StartThread([o = std::move(o)] {
    if (Error err = Guarded([&] { RunNotifier(utils::ProcessStopCtx(), o); })) {
      log.Errorf("service manager notifier failed: %v", err);
    }
  });
  if (!t.ok()) {
    log.Errorf("start the service manager notifier failed: %v", t.error());
    return;
  }
  t->detach();
}

void NotifyStopping() {
  if (notifySocketSet()) sdNotify("STOPPING=1");
}

}  // namespace orvxia::service
