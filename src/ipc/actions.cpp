#include "ipc/actions.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ipc/checks.h"
#include "ipc/log.h"
#include "ipc/register.h"
#include "ipc/sync_actions.h"
#include "ipc/server.h"
#include "ldap/config.h"
#include "ldap/ldap.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/flag_watcher.h"
#include "utils/paths.h"
#include "utils/service_abort.h"
#include "sync/change_feed.h"
#include "websocket/connection.h"
#include "websocket/conversation.h"
#include "websocket/lifecycle.h"

namespace orvxia::ipc {
namespace {

using namespace std::chrono_literals;

// The waits of set_connected have no time limit: the reply comes once the
// connection state has been reached (or the connection has ended). They end
// early when the client hangs up or the agent stops.
bool waitAbandoned() { return RequestAbandoned() || utils::IsProcessStopping(); }

// Polls the flag until it equals `expect` (true) or the wait is abandoned.
bool waitForFlag(int flag, bool expect) {
  auto& watcher = utils::GlobalWatcher();
  const auto stop = utils::ProcessStopCtx();
  while (!watcher.Wait(flag, expect, stop, utils::FlagWatcher::sleepTime)) {
    if (waitAbandoned()) return false;
  }
  return true;
}

// A handler's way out: the recorded error, if any, or its own result.
Response finish(Response resp, const ErrorResult& failure) {
  if (failure.Code != E_NONE) resp.SetData(false, failure.ToJson());
  return resp;
}

// The request's data as a JSON object; the texts name no value.
Result<const Json*> dataObject(const std::optional<Json>& data) {
  if (!data) return Error("request has no data");
  if (!data->is_object()) return Error(std::string("json: cannot unmarshal ") + data->type_name() + " into request");
  return &*data;
}

// last_connect_time is rewritten at every successful cloud connection, so a
// change of its identity tells that a newer connection is up.
struct FileStamp {
  bool exists = false;
  ino_t ino = 0;
  timespec mtim{}, ctim{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && ino == o.ino && mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
           ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

FileStamp connectTimeStamp() {
  struct stat st {};
  if (::stat(utils::GetDataFolder("last_connect_time").c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_mtim, st.st_ctim};
}

// Waits until the connection that was up when `before` was taken has
// ended: the connection loop cleared WebsocketConnected, or it has already
// made a newer connection. The flag alone is not enough: a reconnection
// within one poll interval would leave it true at every look.
bool waitUntilConnectionEnded(const FileStamp& before) {
  auto& watcher = utils::GlobalWatcher();
  while (watcher.Get(utils::WebsocketConnected) && connectTimeStamp() == before) {
    if (waitAbandoned()) return false;
    if (utils::ServiceAbortCtx()->WaitFor(utils::FlagWatcher::sleepTime)) return true;
  }
  return true;
}

// Registrations run one at a time: two requests at once must not both find
// the status "init". A flag rather than a held mutex, so no other lock is
// taken while this one is held.
class RegistrationTurn {
 public:
  RegistrationTurn() {
    std::unique_lock<std::mutex> l(mu());
    cv().wait(l, [] { return !busy(); });
    busy() = true;
  }
  ~RegistrationTurn() {
    {
      std::lock_guard<std::mutex> l(mu());
      busy() = false;
    }
    cv().notify_one();
  }
  RegistrationTurn(const RegistrationTurn&) = delete;
  RegistrationTurn& operator=(const RegistrationTurn&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static bool& busy() {
    static bool b = false;  // guarded by mu()
    return b;
  }
};

std::mutex starterLock;
std::function<void()> cloudChannelStarter;  // guarded by starterLock; empty: the default

void startCloudChannel() {
  std::function<void()> start;
  {
    std::lock_guard<std::mutex> l(starterLock);
    start = cloudChannelStarter;
  }
  if (start) {
    start();
  } else {
    websocket::StartWebsocketThreads();
  }
}

}  // namespace

void SetCloudChannelStarter(std::function<void()> start) {
  std::lock_guard<std::mutex> l(starterLock);
  cloudChannelStarter = std::move(start);
}

Response SetConnectedHandler::Handle(const std::optional<Json>& rawRequest) {
  Response resp;
  ErrorResult failure;
  bool connected = false;
  auto obj = dataObject(rawRequest);
  Error err = obj.ok() ? ReadBool(**obj, "connected", &connected) : obj.error();
  if (err) {
    log.Errorf("Fail to parse request (%v)", err);
    failure = {E_INVALID_REQUEST, "request error"};
    return finish(resp, failure);
  }
  log.Infof("===== setconnected!!!! %v", connected);
  auto& watcher = utils::GlobalWatcher();
  bool reached = false;
  if (connected) {
    watcher.Unset({utils::DisconnectedMock});
    reached = waitForFlag(utils::WebsocketConnected, true);
  } else if (waitForFlag(utils::WebsocketConnected, true)) {
    watcher.Set({utils::DisconnectedMock});
    const FileStamp connected = connectTimeStamp();
    websocket::Conversation().Close();
    reached = waitUntilConnectionEnded(connected);
  }
  if (!reached) {
    log.Warnf("===== setconnected!!!! %v abandoned: the client left or the service stops", connected);
    failure = {E_INTERNAL, "internal service error"};
    return finish(resp, failure);
  }
  log.Infof("===== setconnected!!!! %v done", connected);
  resp.SetData(true, Json::object());
  return finish(resp, failure);
}

Response SetLdapInfoHandler::Handle(const std::optional<Json>& rawRequest) {
  Response resp;
  ErrorResult failure;
  std::string host, basedn, binddn, password, port;
  std::string tls = "none", cafile;  // optional: a plain link, the trust store
  auto obj = dataObject(rawRequest);
  Error err = obj.ok() ? Error() : obj.error();
  if (!err) err = ReadString(**obj, "host", &host);
  if (!err) err = ReadString(**obj, "basedn", &basedn);
  if (!err) err = ReadString(**obj, "binddn", &binddn);
  if (!err) err = ReadString(**obj, "password", &password);
  if (!err) err = ReadString(**obj, "port", &port);
  if (!err) err = ReadString(**obj, "tls", &tls);
  if (!err) err = ReadString(**obj, "cafile", &cafile);
  if (err) {
    log.Errorf("Failed to parse request: %v", err);
    failure = {E_INVALID_REQUEST, "request error"};
    return finish(resp, failure);
  }
  const struct {
    const std::string& value;
    const char* warning;
    const char* reason;
  } required[] = {
      {host, "ldap server's ip is empty", "Host is invalid"},
      {basedn, "ldap server's Basedn is empty", "Basedn is invalid"},
      {binddn, "ldap server's binddn is empty", "Binddn is invalid"},
      {password, "ldap server's password is empty", "Password is invalid"},
      {port, "ldap server's Port is empty", "Port is invalid"},
  };
  for (const auto& field : required) {
    if (field.value.empty()) {
      log.Warnf(field.warning);
      failure = {E_INVALID_REQUEST, field.reason};
      return finish(resp, failure);
    }
  }
  if (!ldap::ParseTlsMode(tls)) {
    log.Warnf("ldap server's tls(%v) is invalid", tls);
    failure = {E_INVALID_REQUEST, "tls is invalid"};
    return finish(resp, failure);
  }
  // The test bind uses the proposed link: nothing is saved unless the TLS
  // handshake, the certificate check and the bind all succeed, and the
  // base DN names an entry the bind identity can read (with a wrong base
  // every cycle would read nothing, and say nothing).
  if (Error e = ldap::TryConnectAndReadBase(host, basedn, binddn, password, port, tls, cafile);
      e.Is(ldap::ErrBaseDnUnusable)) {
    log.Warnf("base DN check failed: %v", e);
    failure = {E_INVALID_REQUEST, e.text()};
  } else if (e) {
    log.Warnf("connect to ldap server failed: %v", e);
    failure = {E_INVALID_REQUEST, "request error"};
  } else if (Error e = ldap::CreateConfig(host, basedn, binddn, password, port, tls, cafile)) {
    log.Warnf("create config failed: %v", e);
    failure = {E_INVALID_REQUEST, "request error"};
  } else {
    // A password change from the cloud binds with these from now on; the
    // next sync cycle reads the file itself.
    ldap::Config saved;
    saved.Remote = ldap::RemoteConfig{host, basedn, binddn, password, port, tls, cafile};
    auto instance = ldap::NewLdap(saved);
    ldap::SettingsChanged(instance.ok() ? std::make_shared<const ldap::Ldap>(std::move(*instance)) : nullptr);
    sync::WakeChangeFeed();  // reopened with the new settings
    resp.SetData(true, Json::object());
  }
  return finish(resp, failure);
}

Response ResetLdapInfoHandler::Handle(const std::optional<Json>&) {
  Response resp;
  ErrorResult failure;
  if (Error err = ldap::RemoveConfig()) {
    log.Warnf("remove config failed: %v", err);
    failure = {E_INTERNAL, "internal service error"};
  } else {
    ldap::SettingsChanged(nullptr);  // nothing reads or writes the directory until new settings are saved
    sync::WakeChangeFeed();     // and the feed closes
    resp.SetData(true, Json::object());
  }
  return finish(resp, failure);
}

Response RegisterHandler::Handle(const std::optional<Json>& rawRequest) {
  Response resp;
  ErrorResult failure;
  RegistrationTurn turn;
  if (utils::GetDeviceStatus() != utils::kStatusInit) {
    log.Errorf("Device status not in init status");
    failure = {E_INVALID_REQUEST, "request error"};
    return finish(resp, failure);
  }
  std::string serverDisplayName, connectKey;
  auto obj = dataObject(rawRequest);
  Error err = obj.ok() ? Error() : obj.error();
  if (!err) err = ReadString(**obj, "serverDisplayName", &serverDisplayName);
  if (!err) err = ReadString(**obj, "connectKey", &connectKey);
  if (err) {
    log.Errorf("Failed to parse request: %v", err);
    failure = {E_INVALID_REQUEST, "request error"};
    return finish(resp, failure);
  }
  if (serverDisplayName.empty()) {
    log.Warnf("server display name is empty");
    failure = {E_INVALID_REQUEST, "Server display name is invalid"};
    return finish(resp, failure);
  }
  log.Infof("===== register!!! =====");
  auto key = ParseConnectKey(connectKey);
  if (!key.ok()) {
    log.Errorf("Failed to parse connect key: %v", key.error());
    failure = {E_INVALID_REQUEST, "Connect key is invalid"};
    return finish(resp, failure);
  }
  DeviceRegister reg;
  reg.Tenant = key->tenant;
  reg.Domain = key->domain;
  if (Error e = reg.Register(connectKey, serverDisplayName)) {
    log.Errorf("Failed to register: %v", e);
    failure = {E_INTERNAL, "register failed"};
    return finish(resp, failure);
  }
  startCloudChannel();
  resp.SetData(true, Json::object());
  return finish(resp, failure);
}

Response GetConnectionStatusHandler::Handle(const std::optional<Json>&) {
  std::string lastConnectTime;
  if (auto t = websocket::GetWebSocketConnectTime(); t.ok()) {
    lastConnectTime = *t;
  } else {
    log.Warnf("get last connect time failed: %v", t.error());
  }
  Json result = Json::object();
  result["has_config"] = utils::IsFileExist(utils::GetDataFolder("config"));
  result["device_status"] = utils::GetDeviceStatus();
  result["ready"] = utils::GlobalWatcher().Get(utils::WebsocketConnected);
  result["last_connect_time"] = lastConnectTime;
  Response resp;
  resp.SetData(true, std::move(result));
  return resp;
}

Response CheckWebsocketConnectedHandler::Handle(const std::optional<Json>&) {
  Json result = Json::object();
  result["ready"] = utils::GlobalWatcher().Get(utils::WebsocketConnected);
  Response resp;
  resp.SetData(true, std::move(result));
  return resp;
}

Response RunChecksHandler::Handle(const std::optional<Json>&) {
  log.Infof("===== run checks =====");
  Response resp;
  try {
    Json result = RunChecks();
    int failed = 0, warned = 0;
    for (const auto& c : result["checks"]) {
      failed += c["state"] == kCheckFail;
      warned += c["state"] == kCheckWarn;
    }
    log.Infof("checks done: %v failed, %v warned", failed, warned);
    resp.SetData(true, std::move(result));
  } catch (const std::exception& e) {
    log.Errorf("run checks failed: %v", e.what());
    resp.SetData(false, ErrorResult{E_INTERNAL, "internal service error"}.ToJson());
  }
  return resp;
}

std::shared_ptr<Router> getIpcRouteMap(const std::string& deviceStatus) {
  auto router = NewRouter();
  router->AddRoute(std::string(kActionSetConnected), {std::make_shared<SetConnectedHandler>()});
  addSyncRoutes(*router);
  router->AddRoute(std::string(kActionRunChecks), {std::make_shared<RunChecksHandler>()});
  // A status query is never refused: the administrator and the monitoring
  // check must see a restricted device as such.
  router->AddRoute(std::string(kActionGetConnectionStatus), {std::make_shared<GetConnectionStatusHandler>()});
  if (deviceStatus == utils::kStatusRestricted || deviceStatus == utils::kStatusDuplicated ||
      deviceStatus == utils::kStatusSignatureChanged) {
    return router;
  }
  router->AddRoute(std::string(kActionSetLdapInfo), {std::make_shared<SetLdapInfoHandler>()});
  router->AddRoute(std::string(kActionResetLdapInfo), {std::make_shared<ResetLdapInfoHandler>()});
  router->AddRoute(std::string(kActionRegister), {std::make_shared<RegisterHandler>()});
  router->AddRoute(std::string(kActionCheckWebsocketConnected), {std::make_shared<CheckWebsocketConnectedHandler>()});
  return router;
}

}  // namespace orvxia::ipc
