// The control socket's actions and which of them a device status offers.
// The sync's actions (allow_deletions, set_delete_guard, get_sync_status,
// sync_now, plan_sync) are in ipc/sync_actions.h.
//
//   set_connected              {"connected": bool} -> {}; waits for the cloud
//                              connection to be up (true), or drops it and
//                              waits for it to be down (false)
//   set_ldap_info              {"host","basedn","binddn","password","port"}
//                              -> {}; test bind, then the settings file
//   reset_ldap_info            -> {}; removes the settings file
//   register                   {"serverDisplayName","connectKey"} -> {};
//                              only in status "init"
//   get_connection_status      -> {"has_config","device_status","ready",
//                                  "last_connect_time"}
//   check_websocket_connected  -> {"ready"}
//   run_checks                 -> {"checks": [{"name","state","detail"}...],
//                                  "coverage": {...} or null}; a read-only
//                              diagnosis (ipc/checks.h), in every status
//
// Handlers keep no state; they run on the reader thread of their connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "ipc/router.h"

namespace orvxia::ipc {

class SetConnectedHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class SetLdapInfoHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class ResetLdapInfoHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class RegisterHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class GetConnectionStatusHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class CheckWebsocketConnectedHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class RunChecksHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

// The actions offered in a device status: only set_connected, run_checks,
// get_connection_status and the sync's actions (ipc/sync_actions.h, with
// get_sync_status) when the status is
// "restricted", "device_uuid_duplicated" or "device_signature_changed"; all
// of them in any other status.
std::shared_ptr<Router> getIpcRouteMap(const std::string& deviceStatus);

// What an accepted registration calls to start the cloud channel
// (websocket::StartWebsocketThreads unless replaced). For tests; an empty
// function restores the default.
void SetCloudChannelStarter(std::function<void()> start);

}  // namespace orvxia::ipc
