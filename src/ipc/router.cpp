/*
 * Reads the JSON requests of the control socket, finds the handler for an action name and builds
 * the JSON answers, and also prepares request text for the log. ParseRequest yields the action
 * name that Router::Route looks up; a refusal goes out through responseError. For the log there
 * are two ways: MaskSecrets rewrites text that parsed, while DescribeUnreadableRequest reduces the
 * rest to a known action name and a length.
 */
#include "ipc/router.h"

#include <cctype>
#include <cstdlib>

#include "base/json_scan.h"
#include "ipc/log.h"

namespace orvxia::ipc {

Result<Request> ParseRequest(std::string_view raw) {
  auto j = ParseJson(raw);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("request is not a JSON object");
  Request req;
  if (Error err = ReadString(*j, "action", &req.Action)) return err;
  if (const Json* data = FindMemberFold(*j, "data")) req.Data = *data;
  return req;
}

namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string DescribeUnreadableRequest(std::string_view raw) {
  // An action missing from this list is described by its length alone.
  static constexpr std::string_view kActions[] = {kActionSetConnected,         kActionSetLdapInfo,
                                                  kActionResetLdapInfo,        kActionRegister,
                                                  kActionGetConnectionStatus,  kActionCheckWebsocketConnected};
  std::string_view action;
  // The first member named "action" in any quoting whose value is a known
  // action name; anything else may be text the sender meant to keep.
  for (size_t at = 0; action.empty() && at + 6 <= raw.size(); ++at) {
    // Passes over longer names that end the same way: in "transaction" the match at index 5
    // follows an 's'.
    if (at > 0 && isNameChar(raw[at - 1])) continue;
    bool same = true;
    for (size_t k = 0; k < 6 && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(raw[at + k])) == "action"[k];
    }
    if (!same) continue;
    size_t i = at + 6;
    // The quote is optional, here and before the value, so {action: 'set_ldap_info'} is understood
    // too. A longer name such as "actions" fails at the colon test.
    if (i < raw.size() && (raw[i] == '"' || raw[i] == '\'')) ++i;
    i = json_scan::SkipSpace(raw, i);
    if (i >= raw.size() || raw[i] != ':') continue;
    i = json_scan::SkipSpace(raw, i + 1);
    if (i < raw.size() && (raw[i] == '"' || raw[i] == '\'')) ++i;
    size_t end = i;
    while (end < raw.size() && isNameChar(raw[end])) ++end;
    const std::string_view name = raw.substr(i, end - i);
    for (std::string_view known : kActions) {
      // The output comes from the table and not from the request, and only on a full match, case
      // included.
      if (name == known) action = known;
    }
  }
  std::string out;
  if (!action.empty()) out = "action " + std::string(action) + ", ";
  return out + std::to_string(raw.size()) + " bytes";
}

Json ErrorResult::ToJson() const {
  Json j = Json::object();
  j["code"] = Code;
  j["reason"] = Reason;
  return j;
}

Json Response::ToJson() const {
  Json j = Json::object();
  j["success"] = Success;
  j["data"] = Data;
  return j;
}

std::optional<Config> Router::Route(std::string_view name) const {
  auto it = routeMap_.find(name);
  if (it == routeMap_.end()) return std::nullopt;
  // The copy shares the handler, which thus lives on even if the table goes away.
  return it->second;
}

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

void responseError(IChannel& c, const ErrorResult& msg) {
  Response resp;
  resp.SetData(false, msg.ToJson());
  std::string text;
  try {
    text = DumpJson(resp.ToJson());
  } catch (const std::exception& e) {
    log.Errorf("Encode response failed (%v)", e.what());
    return;
  }
  if (Error err = c.Write(text)) log.Errorf("Send response failed (%v)", err);
}

namespace {

using json_scan::SkipSpace;
using json_scan::StringEnd;
using json_scan::ValueEnd;

// The lower-case letters of a member name as JSON text (quotes included),
// with escapes resolved well enough to see through "pass\u0077ord".
std::string nameLetters(std::string_view quoted) {
  std::string out;
  for (size_t i = 1; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < quoted.size()) {
      c = quoted[++i];
      if (c == 'u' && i + 4 < quoted.size()) {
        const std::string hex(quoted.substr(i + 1, 4));
        c = static_cast<char>(std::strtol(hex.c_str(), nullptr, 16) & 0x7f);
        i += 4;
      }
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool isSecretName(std::string_view quoted) {
  const std::string name = nameLetters(quoted);
  return name.find("password") != std::string::npos || name.find("connectkey") != std::string::npos;
}

}  // namespace

std::string MaskSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    const size_t end = StringEnd(s, i);
    const std::string_view token = s.substr(i, end - i);
    out.append(token);
    i = end;
    const size_t colon = SkipSpace(s, i);
    // A string is a member name only when a colon follows; a string value stays as copied above.
    if (colon >= s.size() || s[colon] != ':' || !isSecretName(token)) continue;
    const size_t value = SkipSpace(s, colon + 1);
    out.append(s.substr(i, value - i));
    i = ValueEnd(s, value);
    // The value is skipped whole, so an object under a secret name vanishes with all its members.
    // {"bindPassword": "x", "port": 1} becomes {"bindPassword": "(masked)", "port": 1}; a number
    // or an object gives a bare (masked). When the text ends after the colon, nothing is added.
    if (i > value) out += s[value] == '"' ? "\"(masked)\"" : "(masked)";
  }
  return out;
}

}  // namespace orvxia::ipc
