/*
 * Turns a connect key into stored settings and registers this device with the cloud over a single
 * HTTPS POST. ParseConnectKey checks the key and saves what it names; it works apart from
 * DeviceRegister, whose Domain has to be filled in before Register runs. Register then clears the
 * store, lets PrepareReg fill the other fields it needs, builds the request from them and hands it
 * to SendRegisterRequest. A failing step ends the attempt with an error, and the device status
 * changes only in the last step.
 */
#include "ipc/register.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "base/base64.h"
#include "crypto/keys.h"
#include "device_uuid/device_uuid.h"
#include "ipc/cloud_https.h"
#include "ipc/log.h"
#include "ldap/config.h"
#include "protocol/register.h"
#include "sqlite/sqlite.h"
#include "token/token.h"
#include "utils/config_manager.h"
#include "utils/device_status.h"
#include "utils/paths.h"

namespace orvxia::ipc {

Result<ConnectKeyInfo> ParseConnectKey(const std::string& connectKey) {
  // It goes into an HTTP header: no line breaks, though base64 allows them.
  if (const size_t at = connectKey.find_first_of("\r\n"); at != std::string::npos) {
    // The offset counts from zero: for "AB\nCD" the message names byte 2.
    return Errorf("invalid connect key: illegal base64 data at input byte %d", static_cast<int64_t>(at));
  }
  auto raw = base64::Decode(connectKey);
  if (!raw.ok()) return Errorf("invalid connect key: %w", raw.error());
  if (raw->size() < 2) {
    log.Errorf("connect key is empty");
    return Error("invalid connect key");
  }
  // Read as unsigned, so a first byte of 0xFF is logged as version 255 and not as -1.
  if (const int version = static_cast<unsigned char>((*raw)[0]); version != 1) {
    log.Errorf("invalid connect key version, %v", version);
    return Error("invalid connect key");
  }
  auto fields = token::Parse(connectKey);
  if (!fields.ok()) {
    log.Errorf("connect key parse failed %v", fields.error());
    return Errorf("invalid connect key: %w", fields.error());
  }
  // Written only after all the checks, so a refused key leaves both settings as they were.
  if (Error err = utils::SetConfig("tenant", fields->tenant)) return err;
  if (Error err = utils::SetConfig("domain", fields->domain)) return err;
  return ConnectKeyInfo{fields->tenant, fields->domain};
}

Error DeviceRegister::PrepareReg(const std::string& connectKey) {
  ConnectKey = connectKey;
  Platform = "Linux";
  Error macError;
  auto ds = device_uuid::CollectDeviceSignature(2, &macError);
  if (!ds.ok()) return ds.error();
  // A separate result: the signature can be there while this error is set. The attempt then ends
  // before the signature file is written.
  if (macError) return macError;
  if (Error err = device_uuid::SaveToFile(utils::GetDataFolder("device_signature"), *ds)) return err;
  UUID = ds->BiosUUID;
  log.Infof("PrepareDeviceRegister: generateWSKeyPair");
  auto keys = crypto::GenerateWSKeyPair();
  if (!keys.ok()) {
    log.Errorf("Failed to generateWSKeyPair: %v", keys.error());
    return keys.error();
  }
  PublicKey = keys->publicKeyString;
  return {};
}

Result<HttpRequest> DeviceRegister::createRequest(const std::string& serverName) {
  ldap::Config cfg;
  // An unreadable config does not stop the registration. The reset drops whatever a failed load
  // may have filled in, so the body carries the BaseDN of a default Config.
  if (Error err = ldap::LoadConfig(&cfg)) {
    log.Warnf("load config failed: %v\nPlease re-register", err);
    cfg = ldap::Config();
  }
  protocol::RegisterRequest body{UUID, Platform, PublicKey, serverName, cfg.Remote.BaseDN};
  HttpRequest request;
  request.Method = "POST";
  request.URL = "https://" + Domain + kRegisterPath;
  request.Body = DumpJson(body.ToJson());
  request.Headers.emplace_back("Authorization", "Bearer " + ConnectKey);
  return request;
}

Error DeviceRegister::Register(const std::string& connectKey, const std::string& serverDisplayName) {
  // A new registration starts from an empty store, whatever an earlier one
  // (or a reset cut short by a crash) left behind: otherwise objects the
  // previous tenant acknowledged would never be sent to the new one.
  if (Error err = sqlite::RemoveSqliteDB()) {
    log.Errorf("Fail to prepare register: %v", err);
    return Errorf("Failed to prepare register: %w", err);
  }
  // Has to come before createRequest, which reads the ConnectKey, UUID, Platform and PublicKey set
  // here.
  if (Error err = PrepareReg(connectKey)) {
    log.Errorf("Fail to prepare register: %v", err);
    return Errorf("Failed to prepare register: %w", err);
  }
  auto request = createRequest(serverDisplayName);
  if (!request.ok()) {
    log.Errorf("Failed to createRequest: %v", request.error());
    return Errorf("Failed to createRequest: %w", request.error());
  }
  auto status = SendRegisterRequest(*request);
  if (!status.ok()) {
    log.Errorf("Failed to connect register server: %v", status.error());
    return Errorf("Failed to connect register server: %w", status.error());
  }
  // Other success codes count as failures too: a 200 ends here and leaves the device status alone.
  if (*status != 204) {
    log.Errorf("Register response: %v", *status);
    return Errorf("Register request execution failed: [error code] %v", *status);
  }
  if (Error err = utils::SetDeviceStatus(utils::kStatusStaged)) return Errorf("Set device status failed: %w", err);
  return {};
}

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<long> SendRegisterRequest(const HttpRequest& request) {
  // libcurl would read "https:///ws/..." as the host "ws" and hand the
  // bearer to whatever that name resolves to.
  constexpr std::string_view scheme = "https://";
  const std::string_view url = request.URL;
  if (url.substr(0, scheme.size()) != scheme) return Error("unsupported protocol scheme in request URL");
  if (url.size() == scheme.size() || url[scheme.size()] == '/') return Error("no Host in request URL");

  static std::once_flag initOnce;
  static CURLcode initResult = CURLE_OK;
  // The result is kept for the whole process: if this one run fails, later calls return the same
  // error without another try.
  std::call_once(initOnce, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK) return Error(curl_easy_strerror(initResult));

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Error("cannot make an HTTP client");
  // Headers libcurl would add on its own are removed ("Name:" with no value).
  curl_slist* list = nullptr;
  // Without the first entry libcurl would label the JSON body application/x-www-form-urlencoded.
  for (const char* drop : {"Content-Type:", "Accept:", "Expect:"}) list = curl_slist_append(list, drop);
  for (const auto& [name, value] : request.Headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);
  if (!headers) return Error("cannot make an HTTP client");

  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and makes no copy, so the request must stay unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct, whatever the proxy variables say
  UseCloudTrust(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRegisterTimeoutSeconds);

  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errorText[0] != '\0') text += std::string(" (") + errorText + ")";
    return Error(std::move(text));
  }
  // CURLINFO_RESPONSE_CODE writes a long, so a narrower type would be overrun. An HTTP error such
  // as 403 also arrives here, since it is no transfer failure for libcurl; judging it is left to
  // Register.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace orvxia::ipc
