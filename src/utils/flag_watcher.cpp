/*
 * Holds boolean flags in a map under a lock and lets a thread wait for one by polling. A flag that
 * was never set reads as false. Wait gives up the lock between checks, so flags can change while
 * others wait, and it sleeps through sleeper_, which the second constructor lets a caller replace.
 */
#include "utils/flag_watcher.h"

#include <mutex>
#include <thread>

namespace orvxia::utils {

FlagWatcher::FlagWatcher()
    : sleeper_([](std::chrono::milliseconds d, const std::shared_ptr<AbortSignal>& abort) {
        if (abort) return abort->WaitFor(d);
        std::this_thread::sleep_for(d);
        return false;
      }) {}

void FlagWatcher::Set(std::initializer_list<int> flags) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  for (int f : flags) flags_[f] = true;
}

void FlagWatcher::Unset(std::initializer_list<int> flags) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  for (int f : flags) flags_[f] = false;
}

bool FlagWatcher::Get(int flag) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int flag, bool expect, const std::shared_ptr<AbortSignal>& abort,
                       std::chrono::milliseconds timeout) {
  // The limit is counted in whole sleeps, not by a clock: 250 ms gives 2 sleeps and 3 checks,
  // while 0 to 99 ms give a single check.
  const long long maxSleeps = timeout.count() >= 0 ? timeout / sleepTime : 0;
  long long sleeps = 0;
  while (true) {
    {
      std::shared_lock<std::shared_mutex> lock(lock_);
      auto it = flags_.find(flag);
      if ((it != flags_.end() && it->second) == expect) return true;
    }
    if (timeout.count() >= 0) {
      if (sleeps >= maxSleeps) return false;
      ++sleeps;
    }
    if (sleeper_(sleepTime, abort)) return false;
  }
}

FlagWatcher& GlobalWatcher() {
  static FlagWatcher* w = new FlagWatcher();
  return *w;
}

}  // namespace orvxia::utils
