// What the agent tells the service manager through NOTIFY_SOCKET (the unit
// is Type=notify): READY=1 once start-up is complete, a STATUS= line
// whenever its text changes, WATCHDOG=1 at half of the watchdog interval
// while the control socket thread and the sync thread are alive and not
// stuck (base/heartbeat.h), STOPPING=1 when the agent begins to stop.
// Without NOTIFY_SOCKET nothing of this runs.
//
// A ping is withheld while a thread is stuck or has died: the service
// manager then restarts the agent once the interval has passed. Why it was
// withheld is logged once per episode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/abort_signal.h"
#include "base/heartbeat.h"
#include "sync/change_feed.h"
#include "sync/status.h"

namespace orvxia::service {

// The STATUS= text, at minute resolution so that it changes rarely:
// "device approved; last sync ok 3m ago; change feed off".
std::string StatusLine(const std::string& deviceStatus, const std::optional<sync::CycleReport>& last,
                       sync::ChangeFeedState feed, std::chrono::system_clock::time_point now);

// Why the watchdog ping is withheld now, or nullopt: the control socket
// thread must run; the sync thread is checked only while it runs.
std::optional<std::string> WatchdogProblem(const Heartbeat& controlSocket, const Heartbeat& sync,
                                           Heartbeat::Clock::time_point now = Heartbeat::Clock::now());

struct NotifierOptions {
  // Hands one message to the service manager (sd_notify by default).
  std::function<void(const std::string&)> send;
  // The watchdog interval the service manager asked for, if any.
  std::optional<std::chrono::microseconds> watchdog;
  std::chrono::milliseconds tick{1000};
  std::function<std::string()> statusLine;  // the current STATUS= text
  const Heartbeat* controlSocket = &ControlSocketHeartbeat();
  const Heartbeat* sync = &SyncThreadHeartbeat();
};

// The notifier's loop, until `stop` is raised: READY=1 once the control
// socket listens, then the status line and the watchdog pings.
void RunNotifier(const std::shared_ptr<AbortSignal>& stop, const NotifierOptions& options);

// Starts the notifier, detached, when NOTIFY_SOCKET is set: called once
// the start-up sequence has opened the store and started the threads.
void StartServiceNotifier();
// STOPPING=1, when NOTIFY_SOCKET is set.
void NotifyStopping();

}  // namespace orvxia::service
