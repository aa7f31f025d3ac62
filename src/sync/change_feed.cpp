#include "sync/change_feed.h"

#include <atomic>

namespace orvxia::sync {
namespace {
std::atomic<ChangeFeedState> state{ChangeFeedState::kOff};
}

ChangeFeedState GetChangeFeedState() { return state.load(); }
void SetChangeFeedState(ChangeFeedState s) { state.store(s); }

const char* ChangeFeedText(ChangeFeedState s) {
  switch (s) {
    case ChangeFeedState::kLive:
      return "live";
    case ChangeFeedState::kUnavailable:
      return "unavailable";
    case ChangeFeedState::kOff:
      break;
  }
  return "off";
}

}  // namespace orvxia::sync
