// Cycles and plans take turns: a plan (sync/plan.h) reads the directory and
// the store as the next cycle would, so it must see neither a cycle's store
// writes half done nor the rows a running cycle's consumer is still sending;
// and a cycle that becomes due while a plan reads waits for it, so that the
// plan describes the cycle that follows it.
//
// A cycle holds the gate from its start until its consumer has ended (or,
// when nothing was handed over, until SyncData returns). One plan at a time.
//
// Threads: the sync thread and the consumer (cycles), control socket
// handlers (plans). One lock, held only to change the counts; waits watch
// the given abort signal.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/abort_signal.h"

namespace orvxia::sync {

class CycleGate {
 public:
  // Waits while a plan runs; false (and nothing entered) when `abort` is
  // raised before it ends (a free gate is entered whatever `abort` says).
  bool EnterCycle(const std::shared_ptr<AbortSignal>& abort);
  void LeaveCycle();

  // Waits until no cycle and no other plan runs; false (and nothing
  // entered) when `abort` is raised first.
  bool EnterPlan(const std::shared_ptr<AbortSignal>& abort);
  void LeavePlan();

 private:
  bool enter(const std::shared_ptr<AbortSignal>& abort, bool plan);

  std::mutex mu_;
  std::condition_variable changed_;
  int cycles_ = 0;     // guarded by mu_: a consumer may end after the next cycle entered
  bool plan_ = false;  // guarded by mu_
};

// The process's gate.
CycleGate& Cycles();

}  // namespace orvxia::sync
