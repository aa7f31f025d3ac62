/*
 * Tracks whether long-lived threads still make progress. The watched thread stores its state and
 * last beat in atomics, which Problem reads from another thread. A thread-local pointer, set by
 * HeartbeatScope, leads BeatThisThread to the right heartbeat.
 */
#include "base/heartbeat.h"

#include "base/format.h"

namespace orvxia {

void Heartbeat::Started(Clock::time_point now) {
  // Beats before the state turns to running, so a check never measures a running thread against a
  // stale time.
  Beat(now);
  state_.store(kRunning);
}

void Heartbeat::Ended(bool expected) { state_.store(expected ? kIdle : kDied); }

std::optional<std::string> Heartbeat::Problem(Clock::time_point now) const {
  const int state = state_.load();
  if (state == kIdle) return std::nullopt;
  if (state == kDied) return "the " + name_ + " has ended";
  const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - last);
  // Quiet time is cut to whole seconds, so 60.9 s still passes a 60 s limit.
  if (quiet <= limit_) return std::nullopt;
  return Sprintf("the %v made no progress for %v (its limit is %v)", name_, quiet,
                 std::chrono::duration_cast<std::chrono::seconds>(limit_));
}

namespace {
thread_local Heartbeat* current = nullptr;
}

HeartbeatScope::HeartbeatScope(Heartbeat* beat) : previous_(current) { current = beat; }
HeartbeatScope::~HeartbeatScope() { current = previous_; }

void BeatThisThread() {
  if (current) current->Beat();
}

Heartbeat& ControlSocketHeartbeat() {
  static Heartbeat beat("control socket thread", std::chrono::seconds(60));
  return beat;
}

Heartbeat& SyncThreadHeartbeat() {
  static Heartbeat beat("sync thread", std::chrono::minutes(2));
  return beat;
}

}  // namespace orvxia
