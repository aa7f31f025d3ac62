/*
 * Opens the cloud connection and hands it to the conversation. ResetConnectionWithBackoff waits
 * out the back-off, reads tenant, domain and key, then calls GetConnection until it succeeds, is
 * rejected, the service is aborted or the attempts run out. GetConnection signs the address and
 * sends the signature and the client record as handshake headers. The failure count that sets the
 * next wait is only read here; callers raise and reset it.
 */
#include "websocket/connection.h"

#include <ctime>
#include <thread>

#include "base/base64.h"
#include "base/guard.h"
#include "crypto/keys.h"
#include "device_uuid/device_uuid.h"
#include "signature/signature.h"
#include "utils/config_manager.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/service_abort.h"
#include "websocket/conversation.h"
#include "websocket/log.h"
#include "websocket/ws_client.h"

namespace orvxia::websocket {

const ErrorId ErrServerReject{"server rejected"};

namespace {
std::mutex timingLock;
ConnectionTiming timing;  // guarded by timingLock

// Returns a copy so that the lock is not held during waits and handshakes. A change made meanwhile
// counts from the next call.
ConnectionTiming Timing() {
  std::lock_guard<std::mutex> lock(timingLock);
  return timing;
}

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  crypto::SecureString key;
};

// Stops at the first value that cannot be read, so a successful result holds all three.
Result<ConnectionInfo> collectConnectionInfo() {
  ConnectionInfo info;
  auto tenant = utils::GetConfig("tenant");
  if (!tenant.ok()) {
    log.Errorf("GetConfig for tenant failed %v", tenant.error());
    return tenant.error();
  }
  info.tenant = *tenant;
  auto domain = utils::GetConfig("domain");
  if (!domain.ok()) {
    log.Errorf("GetConfig for domain failed %v", domain.error());
    return domain.error();
  }
  info.domain = *domain;
  auto key = crypto::LoadWSKey();
  if (!key.ok()) {
    log.Errorf("GetPrivateKey failed %v", key.error());
    return key.error();
  }
  info.key = std::move(*key);
  return info;
}

}  // namespace

void SetConnectionTimingForTest(const ConnectionTiming& t) {
  std::lock_guard<std::mutex> lock(timingLock);
  timing = t;
}

Error SetWebSocketConnectTime() {
  const std::string path = utils::GetDataFolder("last_connect_time");
  if (Error err = utils::WriteFile(path, std::to_string(std::time(nullptr)), 0644)) {
    return Errorf("set last connect time failed: %v", err);
  }
  return {};
}

Result<std::string> GetWebSocketConnectTime() {
  auto text = utils::ReadFile(utils::GetDataFolder("last_connect_time"));
  if (!text.ok()) return Errorf("read last connect time failed: %v", text.error());
  return text;
}

Json WebsocketClientInfo::ToJson() const {
  Json j = Json::object();
  j["tenant"] = Company;
  j["role"] = Role;
  j["uuid"] = ID;
  return j;
}

Result<std::string> getClientInfoHeader(const std::string& deviceId, const std::string& tenant) {
  WebsocketClientInfo info;
  info.Company = tenant;
  info.ID = deviceId;
  return base64::Encode(DumpJson(info.ToJson()));
}

Result<std::string> getSignData(std::string_view privateKey, const std::string& url) {
  signature::Request req;
  req.method = "GET";
  const size_t schemeEnd = url.find("://");
  const size_t pathStart = url.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  req.host = url.substr(schemeEnd + 3, pathStart - schemeEnd - 3);
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  // "/a?x=1" is split into the path "/a" and the raw query "x=1", without the question mark.
  if (const size_t q = path.find('?'); q != std::string::npos) {
    req.rawQuery = path.substr(q + 1);
    path.resize(q);
  }
  req.path = path;
  auto signString = signature::GetSignString(req);
  if (!signString.ok()) return signString.error();
  auto sig = signature::RsaSignWithSha256(privateKey, *signString);
  if (!sig.ok()) return sig.error();
  return base64::Encode(*sig);
}

Result<std::shared_ptr<ConnectionInterface>> GetConnection(const std::string& deviceId, const std::string& tenant,
                                                            const std::string& domain, std::string_view privateKey) {
  // The same string is signed and dialled. If the two differed, the signature would cover another
  // request than the one sent.
  const std::string serverAddr = "wss://" + domain + "/ws/v1/websocket";
  log.Infof("serverAddr is '%v'", serverAddr);
  auto sig = getSignData(privateKey, serverAddr);
  if (!sig.ok()) return sig.error();
  auto info = getClientInfoHeader(deviceId, tenant);
  if (!info.ok()) return info.error();
  log.Debugf("Connection Info '%s'", *info);
  DialOptions options;
  const ConnectionTiming t = Timing();
  options.handshakeTimeout = t.handshakeTimeout;
  options.idleTimeout = t.idleTimeout;
  options.writeTimeout = t.writeTimeout;
  options.headers = {{"X-Vexa-Signature", *sig}, {"X-Vexa-User-Info", *info}};
  DialResult r;
  // Asio and OpenSSL report some failures (a TLS context, the connection's
  // I/O thread) by throwing: a failed dial all the same.
  if (Error thrown = Guarded([&] { r = Dial(serverAddr, options); })) r = DialResult{nullptr, 0, thrown};
  // Tested before the general error so that a 403 keeps its own identity, by which
  // ResetConnectionWithBackoff knows to stop retrying.
  if (r.httpStatus == 403) {
    log.Warnf("server rejected");
    return Error::Named(ErrServerReject);
  }
  if (r.error) {
    log.Warnf("fail to dial");
    return r.error;
  }
  return r.conn;
}

void ConversationHelper::IncreaseBackoff() { ++failCount_; }
void ConversationHelper::ResetBackoff() { failCount_ = 0; }
int ConversationHelper::failCount() const { return failCount_; }

// Blocks while a reconnection is making its handshake attempts, because that holds the same lock.
void ConversationHelper::Close() {
  std::lock_guard<std::mutex> lock(lock_);
  if (conn_) (void)conn_->Close();
}

std::chrono::milliseconds BackoffDelay(int failCount, const ConnectionTiming& t) {
  // With the default cap of 10, fail counts 0, 1, 2 and 3 give 0, 1, 3 and 7 units, and 4 gives 15
  // cut to 10. From 5 on the cap is used directly, which also keeps the shift from overflowing at
  // high counts.
  const long long units =
      failCount >= 5 ? t.backoffCapUnits : std::min<long long>((1LL << failCount) - 1, t.backoffCapUnits);
  return t.backoffUnit * units;
}

Error ConversationHelper::ResetConnectionWithBackoff(const std::shared_ptr<AbortSignal>& abort) {
  const ConnectionTiming t = Timing();
  const auto delay = BackoffDelay(failCount_, t);
  log.Infof("sleep %v", delay);
  // An abort during the back-off returns success with conn_ unchanged, so success alone does not
  // prove that a new connection exists.
  if (abort->WaitFor(delay)) return {};

  auto info = collectConnectionInfo();
  if (!info.ok()) {
    log.Errorf("collectConnectionInfo failed: %v", info.error());
    return info.error();
  }
  log.Infof("connect to server '%v'", info->domain);

  // Taken only after the back-off, so Close is not held up by that wait.
  std::lock_guard<std::mutex> lock(lock_);
  auto id = device_uuid::GetBiosUUID();
  if (!id.ok()) {
    log.Errorf("get bios uuid failed: %v", id.error());
    return id.error();
  }
  // A view into info, which must outlive the attempts below; the key is not copied into an
  // ordinary string.
  const std::string_view key(info->key.data(), info->key.size());
  Result<std::shared_ptr<ConnectionInterface>> attempt = GetConnection(*id, info->tenant, info->domain, key);
  // Counting starts at 1 because the first handshake is already done: a maxAttempts of 11 allows
  // 10 repeats, with 20 s of pauses at the default 2 s each.
  for (int attempts = 1; !attempt.ok() && !attempt.error().Is(ErrServerReject) && !utils::IsServiceAborted() &&
                         attempts < t.maxAttempts;
       ++attempts) {
    log.Warnf("create connection failed: %v", attempt.error());
    std::this_thread::sleep_for(t.attemptPause);  // deliberately blind to the abort signal
    attempt = GetConnection(*id, info->tenant, info->domain, key);
  }
  // Stored before the abort check, so that Close can still reach a connection that was opened
  // while the service was being aborted.
  conn_ = attempt.ok() ? *attempt : nullptr;

  // After an abort an opened connection is neither recorded nor given to the conversation. A
  // failed attempt returns its own error, and a 403 then skips the branch below.
  if (utils::IsServiceAborted()) return attempt.ok() ? Error() : attempt.error();
  if (!attempt.ok() && attempt.error().Is(ErrServerReject)) {
    utils::ServiceAbortFunc();
    log.Warnf("create connection failed with server reject");
    return attempt.error();
  }
  if (!conn_) return Error("get connection failed");
  // The time is only a record, so failing to write it is logged and the connection is still used.
  if (Error err = SetWebSocketConnectTime()) log.Errorf("set last connection failed: %v", err);
  log.Infof("connect to server '%v' success", info->domain);
  Conversation().Reset();
  Conversation().SetConn(conn_);
  return {};
}

}  // namespace orvxia::websocket
