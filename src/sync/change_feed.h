// The directory's change feed as the agent runs it: its state (the metrics
// file, the service manager's status line, the health check, the sync
// status and the checks show it), its on/off switch (the data folder's
// `change_feed` file) and the thread that keeps the feed open and turns its
// notifications into sync cycles (the feed itself is ldap/change_feed.h).
//
//   off          no feed runs (turned off, the device not approved, no
//                directory settings); cycles follow the sync period alone
//   connecting   the feed is being opened, or reopened after its
//                connection ended
//   live         the feed delivers changes
//   unavailable  the directory gives no feed (does not offer it, or refuses
//                it to the bind identity): the period alone syncs and the
//                feed is tried again every few minutes (a warning)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "ldap/change_feed.h"

namespace orvxia::sync {

class SyncState;

enum class ChangeFeedState { kOff, kConnecting, kLive, kUnavailable };

struct ChangeFeedStatus {
  ChangeFeedState state = ChangeFeedState::kOff;
  std::string reason;                            // empty when live
  std::chrono::system_clock::time_point since;   // the last change of state
  int64_t notifications = 0;                     // since the agent started
  std::optional<std::chrono::system_clock::time_point> lastNotification;
};

ChangeFeedState GetChangeFeedState();
ChangeFeedStatus GetChangeFeedStatus();
// A new state (with its reason); `since` moves only when the state changes.
void SetChangeFeedState(ChangeFeedState state, std::string reason = {});
void CountChangeNotifications(int64_t n);

// "off", "connecting", "live", "unavailable": the wire text.
const char* ChangeFeedText(ChangeFeedState state);

// The switch: the file `change_feed` ({"enabled": bool}) in the data
// folder; a missing file means on. A file that cannot be read or parsed
// leaves the feed on (and says why in `problem`).
bool ChangeFeedEnabled(Error* problem = nullptr);
// Writes the file (mode 0600) and wakes the feed's thread.
Error SetChangeFeedEnabled(bool enabled);

// Wakes the feed's thread: its switch, the device status or the directory
// settings may have changed.
void WakeChangeFeed();

struct ChangeFeedOptions {
  // How long an unavailable feed waits before it is tried again.
  std::chrono::milliseconds retryUnavailable{std::chrono::minutes(5)};
  ldap::FeedTrigger::Rules trigger{};
  // The longest wait between looks at the switch, the status and the
  // settings.
  std::chrono::milliseconds tick{1000};
  // The sync state the feed's cycles are asked of (null: the process's).
  SyncState* state = nullptr;
};

// The feed's thread for as long as the sync thread runs: started with it,
// stopped and joined when the object goes (or when the service stops).
class ChangeFeedThread {
 public:
  explicit ChangeFeedThread(ChangeFeedOptions options = {});
  ~ChangeFeedThread();
  ChangeFeedThread(const ChangeFeedThread&) = delete;
  ChangeFeedThread& operator=(const ChangeFeedThread&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace orvxia::sync
