#include "sync/cycle_gate.h"

#include <chrono>

#include "base/heartbeat.h"

namespace orvxia::sync {

bool CycleGate::enter(const std::shared_ptr<AbortSignal>& abort, bool plan) {
  // Raise() calls this without its own lock held; here it only takes ours.
  AbortSubscription wake(abort, [this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto free = [&] { return plan ? cycles_ == 0 && !plan_ : !plan_; };
  // A sync thread that waits here for a plan is not stuck: it shows so to
  // the watchdog check (a beat is one atomic store, no lock).
  while (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return free() || (abort && abort->IsRaised()); })) {
    BeatThisThread();
  }
  if (!free()) return false;  // stopping while it waited
  if (plan) {
    plan_ = true;
  } else {
    ++cycles_;
  }
  return true;
}

bool CycleGate::EnterCycle(const std::shared_ptr<AbortSignal>& abort) { return enter(abort, false); }
bool CycleGate::EnterPlan(const std::shared_ptr<AbortSignal>& abort) { return enter(abort, true); }

void CycleGate::LeaveCycle() {
  {
    std::lock_guard lock(mu_);
    if (cycles_ > 0) --cycles_;
  }
  changed_.notify_all();
}

void CycleGate::LeavePlan() {
  {
    std::lock_guard lock(mu_);
    plan_ = false;
  }
  changed_.notify_all();
}

CycleGate& Cycles() {
  static CycleGate gate;
  return gate;
}

}  // namespace orvxia::sync
