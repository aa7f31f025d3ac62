// Heartbeats of long-lived threads, for the service manager's watchdog: a
// thread beats whenever it makes progress, and a check elsewhere tells
// whether it is alive and not stuck. A thread counts as stuck when it made
// no progress for longer than its own longest wait (the limit given here):
// a healthy thread never waits longer than that without something to show.
//
// Code deep in a thread's work (a directory read, say) beats through
// BeatThisThread, without knowing which heartbeat, if any, its thread owns.
//
// Thread-safe: the beat is one atomic store.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace orvxia {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  Heartbeat(std::string name, std::chrono::milliseconds limit) : name_(std::move(name)), limit_(limit) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The thread runs from now on (and beats once).
  void Started(Clock::time_point now = Clock::now());
  void Beat(Clock::time_point now = Clock::now()) { last_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  // The thread has ended. `expected`: it ended because it was told to (the
  // service stops); otherwise it died, and counts as not alive.
  void Ended(bool expected);

  bool started() const { return state_.load() != kIdle; }
  const std::string& name() const { return name_; }
  std::chrono::milliseconds limit() const { return limit_; }

  // Why the thread is not healthy at `now` ("the sync thread made no
  // progress for 2m10s (its limit is 2m0s)", "the sync thread has ended"),
  // or nullopt when it is healthy or was never started or was ended as told.
  std::optional<std::string> Problem(Clock::time_point now = Clock::now()) const;

 private:
  enum State { kIdle, kRunning, kDied };
  const std::string name_;
  const std::chrono::milliseconds limit_;
  std::atomic<int> state_{kIdle};
  std::atomic<Clock::rep> last_{0};
};

// While it lives, BeatThisThread on this thread beats `beat`. Nests: the
// previous one is restored at the end.
class HeartbeatScope {
 public:
  explicit HeartbeatScope(Heartbeat* beat);
  ~HeartbeatScope();
  HeartbeatScope(const HeartbeatScope&) = delete;
  HeartbeatScope& operator=(const HeartbeatScope&) = delete;

 private:
  Heartbeat* previous_;
};

// Beats the heartbeat of the calling thread's scope; nothing without one.
void BeatThisThread();

// The two threads the watchdog check looks at. The control socket's accept
// thread beats at least every few seconds while idle; its longest wait is
// the request limit of 60 s. The sync thread beats every tick and at each
// step of a cycle; its longest wait is the directory limit of 2 minutes.
Heartbeat& ControlSocketHeartbeat();
Heartbeat& SyncThreadHeartbeat();

}  // namespace orvxia
