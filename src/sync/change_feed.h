// The state of the directory's change feed, as the operations side (the
// metrics file, the service manager's status line, the health check) shows
// it. The agent has no change feed yet: the state is "off" until one fills
// it in through SetChangeFeedState.
//
//   off          no feed runs; cycles follow the sync period alone (not a
//                fault)
//   live         the feed delivers changes
//   unavailable  a feed should run but cannot (a warning)
#pragma once

#include <string>

namespace orvxia::sync {

enum class ChangeFeedState { kOff, kLive, kUnavailable };

ChangeFeedState GetChangeFeedState();
void SetChangeFeedState(ChangeFeedState state);

// "off", "live", "unavailable": the wire text of get_sync_status.
const char* ChangeFeedText(ChangeFeedState state);

}  // namespace orvxia::sync
