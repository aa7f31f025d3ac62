/*
 * Binds the sync cycle to the process-wide objects it works with. Some dependencies are pointers
 * to shared objects; others are functions that ask at call time, so a cycle sees the device
 * status, connection flag and settings of that moment. Its messages leave through
 * ConversationOutbox.
 */
#include "websocket/cycle_deps.h"

#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "sqlite/sqlite.h"
#include "sync/background_jobs.h"
#include "sync/cycle_gate.h"
#include "sync/scheduler.h"
#include "sync/status.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/flag_watcher.h"
#include "utils/paths.h"
#include "utils/service_abort.h"
#include "websocket/conversation.h"
#include "websocket/status_upload.h"

namespace orvxia::websocket {
namespace {

// The cycle's messages go on the conversation's buffer.
class ConversationOutbox : public sync::Outbox {
 public:
  Error Send(const std::string& channel, std::string json, bool* queued) override {
    // The three-argument overload writes through the pointer unconditionally, so null must take
    // the other one.
    if (!queued) return Conversation().BufferSendRaw(channel, std::move(json));
    return Conversation().BufferSendRaw(channel, std::move(json), queued);
  }
};

}  // namespace

sync::CycleDeps ProcessCycleDeps() {
  // Static because the returned deps keep its address after this function ends.
  static ConversationOutbox outbox;
  sync::CycleDeps deps;
  deps.store = [] { return sqlite::GetInstance(); };
  deps.names = &ldap::DnGuidMaps();
  deps.outbox = &outbox;
  deps.state = &sync::GlobalSyncState();
  // Fetched per call: RunWebsocketThreads installs a fresh signal, and a stored one would go
  // stale.
  deps.abort = [] { return utils::ServiceAbortCtx(); };
  deps.sendLogReport = SendLogReport;
  deps.cleanup = &sync::CleanupJobs();
  deps.gate = &sync::Cycles();
  deps.savedSettings = [] { return ldap::UseSavedSettings(); };
  deps.settingsSaved = [] { return utils::IsFileExist(utils::GetDataFolder("config")); };
  deps.cloudConnected = [] { return utils::GlobalWatcher().Get(utils::WebsocketConnected); };
  deps.deviceApproved = [] { return utils::GetDeviceStatus() == utils::kStatusApproved; };
  return deps;
}

void StartSyncThread() { sync::StartSyncThread(ProcessCycleDeps()); }

}  // namespace orvxia::websocket
