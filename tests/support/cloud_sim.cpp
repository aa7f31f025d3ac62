/*
 * Drives two Python fixture daemons, the cloud simulator and a proxy, as separate processes. Each
 * constructor starts its daemon on a fresh directory and keeps the JSON it prints, from which
 * ports and URLs are later read. Commands to the simulator go through Control as JSON POSTs, and a
 * refused one leaves its reason in lastError_; queries are GETs that give null on failure. The
 * WaitFor family alternates between reading a snapshot and asking the simulator to hold a request
 * until there is news. The destructors stop the daemon before they remove its directory.
 */
#include "support/cloud_sim.h"

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/sandbox.h"

namespace orvxia::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The limit for one control request; Post adds to it the time a request asks the simulator to
// wait.
constexpr long kRequestTimeoutMs = 30000;


// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts one of the fixture daemons and parses the JSON line it prints.
bool StartDaemon(const std::string& cmd, json* info, std::string* error) {
  int status = 0;
  const std::string out = Capture(cmd + " 2>&1", &status);
  const auto brace = out.find('{');
  // Standard error is merged into the output, so a Python traceback ends up in the error text, and
  // anything printed before the first brace is skipped.
  if (status != 0 || brace == std::string::npos) {
    *error = "fixture failed to start: " + out;
    return false;
  }
  try {
    *info = json::parse(out.substr(brace));
    return true;
  } catch (const std::exception& e) {
    *error = std::string("bad fixture output: ") + e.what() + ": " + out;
    return false;
  }
}

// The libcurl write callback: returning anything but the full byte count would make libcurl abort
// the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One plain-HTTP request to the control port; returns the HTTP status (0 on a transport failure).
long Http(const std::string& url, const std::string* body, long timeoutMs, std::string* response) {
  static std::once_flag init;
  // The global setup must not run in two threads at once, and tests may call the simulator from
  // several.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // tests may export proxy variables for the agent
  // Keeps libcurl from using signals for its timeouts, which does not go well with a
  // multi-threaded test process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
  // Without a body the request stays a GET; POSTFIELDS turns it into a POST. libcurl keeps only
  // the pointer, so the body must outlive curl_easy_perform.
  if (body) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  long status = 0;
  // The status is read only after a complete transfer, so a timeout in mid-answer also reports 0.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours. v holds 24 bits, so v >> 18 needs no mask.
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  // One or two bytes left over are padded to four characters: "M" (77) gives indexes 19 and 16, so
  // "TQ==", and "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

std::string FixtureDir() { return std::string(ORVXIA_SOURCE_DIR) + "/tests/fixtures/cloud/"; }

}  // namespace

std::string CloudSimScript() { return FixtureDir() + "cloud_sim.py"; }

CloudSim::CloudSim(CloudSimOptions o) {
  dir_ = MakeTempDir("orvxia-cloud");
  // With -B Python writes no bytecode files into the source tree.
  std::string cmd = "/usr/bin/python3 -B " + Quote(CloudSimScript()) + " serve --dir " + Quote(dir_) +
                    " --exit-with " + std::to_string(::getpid());
  if (!o.seedPath.empty()) cmd += " --slapd-seed " + Quote(o.seedPath);
  if (!o.verify) cmd += " --no-verify";
  ok_ = StartDaemon(cmd, &info_, &error_);
}

CloudSim::~CloudSim() {
  Capture("/usr/bin/python3 -B " + Quote(CloudSimScript()) + " stop --dir " + Quote(dir_) + " 2>&1", nullptr);
  RemoveTree(dir_);
}

std::string CloudSim::domain() const { return info_.value("domain", ""); }
std::string CloudSim::caFile() const { return info_.value("ca_file", ""); }
int CloudSim::port() const { return info_.value("port", 0); }
int CloudSim::controlPort() const { return info_.value("control_port", 0); }
int CloudSim::pid() const { return info_.value("pid", 0); }
std::string CloudSim::Log() const { return ReadAll(dir_ + "/cloud.log"); }

// Packs a byte of value 1, then the tenant and the domain, each after a one-byte length, so
// neither may exceed 255 bytes. Tenant "t1" and domain "a.b" make 01 02 t 1 03 a . b, 8 bytes or
// 12 Base64 characters.
std::string CloudSim::ConnectKey(const std::string& tenant) const {
  const std::string d = domain();
  std::string raw;
  raw += char(1);
  raw += char(tenant.size());
  raw += tenant;
  raw += char(d.size());
  raw += d;
  return Base64(raw);
}

json CloudSim::Get(const std::string& path) const {
  std::string response;
  const long status = Http(info_.value("control_url", "") + path, nullptr, kRequestTimeoutMs, &response);
  // A transport failure, another status and unreadable JSON all become null, so callers test
  // is_object() before they look inside.
  if (status != 200) return nullptr;
  try {
    return json::parse(response);
  } catch (const std::exception&) {
    return nullptr;
  }
}

json CloudSim::Post(const std::string& path, const json& body, long* status) const {
  std::string response;
  const std::string text = body.dump();
  long timeout = kRequestTimeoutMs;
  // A body with a timeout, in seconds, asks the simulator to hold its answer that long, so the
  // HTTP limit has to be longer: 20 gives 50000 ms.
  if (body.contains("timeout") && body["timeout"].is_number()) timeout += long(body["timeout"].get<double>() * 1000);
  *status = Http(info_.value("control_url", "") + path, &text, timeout, &response);
  try {
    return json::parse(response);
  } catch (const std::exception&) {
    // An answer that is not JSON still becomes an object with ok and error, so Control can report
    // it like any other refusal.
    return {{"ok", false}, {"error", "HTTP " + std::to_string(*status) + ": " + response}};
  }
}

json CloudSim::Control(const std::string& action, const json& body) {
  long status = 0;
  json out = Post("/control/" + action, body, &status);
  // Success needs both status 200 and ok in the answer. On failure ok is forced to false below, so
  // callers can rely on that field alone, even if an error status came with ok set to true.
  if (status != 200 || !out.value("ok", false)) {
    lastError_ = action + ": " + out.value("error", "HTTP " + std::to_string(status));
    if (!out.is_object()) out = json::object();
    out["ok"] = false;
  }
  return out;
}

bool CloudSim::Ok(const std::string& action, const json& body) { return Control(action, body).value("ok", false); }

bool CloudSim::SetWsPublicKey(const std::string& key, const std::string& uuid) {
  json body = {{"key", key}};
  // An empty uuid is left out rather than sent as an empty string, so the simulator can tell that
  // none was given.
  if (!uuid.empty()) body["uuid"] = uuid;
  return Ok("set_ws_key", body);
}

bool CloudSim::SetRegisterStatus(int status) { return Ok("register_status", {{"status", status}}); }

bool CloudSim::RejectHandshakes(bool enabled, int status, int count) {
  json body = {{"enabled", enabled}, {"status", status}};
  // A negative count means no count is sent.
  if (count >= 0) body["count"] = count;
  return Ok("reject_handshakes", body);
}

bool CloudSim::SetTenantKeys(const std::string& privatePkcs8Base64) {
  return Ok("set_tenant_keys", {{"private_pkcs8", privatePkcs8Base64}});
}

// Returns the whole answer instead of a bool, so a caller can read its other fields, but must
// check ok itself.
json CloudSim::Activate(bool reuseTenantKeys) { return Control("activate", {{"reuse", reuseTenantKeys}}); }
bool CloudSim::Reset() { return Ok("reset"); }
bool CloudSim::Notify(const std::string& action) { return Ok("notify", {{"action", action}}); }
bool CloudSim::SendError(int code, const std::string& message) {
  return Ok("error", {{"code", code}, {"message", message}});
}
// The four acknowledgement calls share one action; the field in the body, mode, uuids or items,
// selects what is acknowledged.
bool CloudSim::AckAll() { return Ok("ack", {{"mode", "all"}}); }
bool CloudSim::AckNone() { return Ok("ack", {{"mode", "none"}}); }
bool CloudSim::AckUuids(const std::vector<std::string>& uuids) { return Ok("ack", {{"uuids", uuids}}); }
bool CloudSim::Ack(const json& items) { return Ok("ack", {{"items", items}}); }
bool CloudSim::SetAutoAck(bool enabled, const std::vector<std::string>& except) {
  return Ok("auto_ack", {{"enabled", enabled}, {"except", except}});
}

json CloudSim::PushPassword(const std::string& uuid, const std::string& cleartext, const std::string& salt) {
  json entry = {{"uuid", uuid}, {"cleartext", cleartext}};
  if (!salt.empty()) entry["salt"] = salt;
  return PushPasswords(json::array({entry}));
}

json CloudSim::PushPasswords(const json& entries) { return Control("push_password", {{"entries", entries}}); }
bool CloudSim::SendUpgrade(const json& order) { return Ok("upgrade", {{"order", order}}); }
bool CloudSim::Send(const std::string& channel, const json& data) {
  return Ok("send", {{"channel", channel}, {"data", data}});
}

bool CloudSim::SendRaw(const std::string& type, const std::string& text, int fragments) {
  json body = {{"type", type}, {"fragments", fragments}};
  // Binary data may not be valid UTF-8, which json::dump() refuses with an exception, so it
  // travels as Base64 under its own field.
  if (type == "binary") {
    body["b64"] = Base64(text);
  } else {
    body["text"] = text;
  }
  return Ok("raw", body);
}

bool CloudSim::CloseConnection(int code, bool abrupt) { return Ok("close", {{"code", code}, {"abrupt", abrupt}}); }
bool CloudSim::Stall(bool enabled) { return Ok("stall", {{"enabled", enabled}}); }

json CloudSim::state(bool withFrameData) const { return Get(withFrameData ? "/state" : "/state?data=0"); }
json CloudSim::summary() const { return Get("/summary"); }

json CloudSim::History() const { return Get("/history"); }

json CloudSim::Frames(const std::string& channel, size_t from) const {
  // The channel goes into a query string, so reserved characters must be percent-encoded. The
  // result belongs to libcurl and is released with curl_free.
  char* escaped = curl_easy_escape(nullptr, channel.c_str(), int(channel.size()));
  const json out = Get("/frames?channel=" + std::string(escaped ? escaped : "") + "&from=" + std::to_string(from));
  curl_free(escaped);
  // A failed request looks like no frames, so loops over the result simply do nothing and a
  // waiting caller tries again.
  return out.is_object() ? out["frames"] : json::array();
}

json CloudSim::Violations() const {
  const json s = state(false);
  // Null, not an empty array, when the simulator gives no answer: a test that expects an empty log
  // then fails instead of passing by accident.
  return s.is_object() ? s["violation_log"] : json(nullptr);
}

json CloudSim::CheckFailures() const {
  const json s = state(false);
  return s.is_object() ? s["check_failure_log"] : json(nullptr);
}

json CloudSim::Verdict(const std::string& uuid) const {
  const json s = state(false);
  // Null stands for both no answer and no verdict yet. The contains check comes first because
  // operator[] on a const json requires the key to exist.
  if (!s.is_object() || !s["verdicts"].contains(uuid)) return nullptr;
  return s["verdicts"][uuid];
}

// Tests the predicate on a snapshot, then waits on the simulator and starts over with a fresh one.
// The predicate runs before the deadline check, so a zero timeout still gets one look, and news
// that arrives during the last wait is still seen.
bool CloudSim::WaitFor(const std::function<bool(const json&)>& predicate, std::chrono::milliseconds timeout,
                       bool useState) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const json s = useState ? state() : summary();
    if (s.is_object() && predicate(s)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    if (!s.is_object()) {  // the simulator did not answer: do not spin
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 50ms));
      continue;
    }
    long status = 0;
    // Sends the seq of the snapshot just tested, so the simulator can tell changes made after it
    // from those already seen. The remaining time goes in seconds: 1500 ms becomes 1.5.
    Post("/control/wait", {{"seq", s["seq"]}, {"timeout", left.count() / 1000.0}}, &status);
    // A failed wait may return at once; the pause, never longer than the time left, keeps the loop
    // from spinning.
    if (status != 200) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 50ms));
  }
}

bool CloudSim::WaitForChannel(const std::string& channel, size_t count, std::chrono::milliseconds timeout) const {
  // A channel without an entry counts as 0.
  return WaitFor([&](const json& s) { return s["channels"].value(channel, size_t{0}) >= count; }, timeout);
}

bool CloudSim::WaitForMessage(const std::string& channel, const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout, size_t from) const {
  // Lives across the predicate's calls and moves past each frame tested, so match sees a frame
  // once. If frames 0 to 2 do not match, the next round asks from 3. The summary passed to the
  // predicate is ignored and only paces the rounds.
  size_t next = from;
  return WaitFor(
      [&](const json&) {
        for (const auto& f : Frames(channel, next)) {
          next = f["index"].get<size_t>() + 1;
          if (match(f["data"])) return true;
        }
        return false;
      },
      timeout);
}

bool CloudSim::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const json& s) { return s["connections"].get<size_t>() >= count; }, timeout);
}

bool CloudSim::WaitForConnected(std::chrono::milliseconds timeout) const {
  // Judges the snapshot at hand: a current that turns non-null and back to null between two looks
  // goes unnoticed.
  return WaitFor([](const json& s) { return !s["current"].is_null(); }, timeout);
}

bool CloudSim::WaitForRejections(size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const json& s) { return s["rejections"].get<size_t>() >= count; }, timeout);
}

bool CloudSim::WaitForRegistrations(size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const json& s) { return s["registrations"].get<size_t>() >= count; }, timeout);
}

bool CloudSim::WaitForChecks(std::chrono::milliseconds timeout) const {
  // Also true at the first look if nothing is pending yet, so wait for the frames in question
  // before calling this.
  return WaitFor([](const json& s) { return s["checks_pending"].get<int>() == 0; }, timeout);
}

ConnectProxy::ConnectProxy() {
  dir_ = MakeTempDir("orvxia-proxy");
  ok_ = StartDaemon("/usr/bin/python3 -B " + Quote(FixtureDir() + "connect_proxy.py") + " serve --dir " + Quote(dir_) +
                        " --exit-with " + std::to_string(::getpid()),
                    &info_, &error_);
}

ConnectProxy::~ConnectProxy() {
  Capture("/usr/bin/python3 -B " + Quote(FixtureDir() + "connect_proxy.py") + " stop --dir " + Quote(dir_) + " 2>&1",
          nullptr);
  RemoveTree(dir_);
}

int ConnectProxy::port() const { return info_.value("port", 0); }
std::string ConnectProxy::url() const { return info_.value("url", ""); }

std::vector<std::string> ConnectProxy::Requests() const {
  std::vector<std::string> out;
  // Reads the log afresh on each call and gives one entry per line, so later calls include
  // requests logged in the meantime.
  std::istringstream in(ReadAll(dir_ + "/connect.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace orvxia::testing
