// Process-wide boolean flags keyed by small integers, with a polling wait.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>

#include "base/abort_signal.h"

namespace orvxia::utils {

enum Flag : int {
  VerifierDbReady = 0,       // reserved
  MasterKeyReady = 1,        // reserved
  DeviceStatusReady = 2,
  WebsocketConnected = 3,
  DisconnectedMock = 4,
  ActivityLogUpdated = 5,    // reserved
  TenantPublicKeyReady = 6,  // reserved
};

class FlagWatcher {
 public:
  // Sleeps one poll interval or until `abort` is raised; true when raised.
  using Sleeper = std::function<bool(std::chrono::milliseconds, const std::shared_ptr<AbortSignal>&)>;
  static constexpr std::chrono::milliseconds sleepTime{100};

  FlagWatcher();
  explicit FlagWatcher(Sleeper sleeper) : sleeper_(std::move(sleeper)) {}

  void Set(std::initializer_list<int> flags);
  void Unset(std::initializer_list<int> flags);
  bool Get(int flag);
  // Polls every 100 ms until the flag equals `expect` (true), the abort
  // signal is raised or the timeout has passed (false). A negative timeout
  // waits without limit; timeout 0 checks once.
  bool Wait(int flag, bool expect, const std::shared_ptr<AbortSignal>& abort,
            std::chrono::milliseconds timeout);

 private:
  std::shared_mutex lock_;
  std::map<int, bool> flags_;  // guarded by lock_
  Sleeper sleeper_;
};

FlagWatcher& GlobalWatcher();

}  // namespace orvxia::utils
