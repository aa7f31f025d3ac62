#include "ipc/router.h"

#include <cctype>
#include <cstdlib>

#include "base/json_scan.h"
#include "ipc/log.h"

namespace orvxia::ipc {
namespace {

// nlohmann's parse errors end with "; last read: '<input>'", which would
// carry request bytes (a password, say) into the log.
Error parseErrorWithoutInput(const Error& err) {
  std::string text = err.text();
  if (const size_t at = text.find("; last read: "); at != std::string::npos) text.resize(at);
  if (text.rfind("[json.exception.", 0) == 0) {
    if (const size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return Error(std::move(text));
}

}  // namespace

Result<Request> ParseRequest(std::string_view raw) {
  auto j = ParseJson(raw);
  if (!j.ok()) return parseErrorWithoutInput(j.error());
  if (!j->is_object()) return Error("request is not a JSON object");
  Request req;
  if (Error err = ReadString(*j, "action", &req.Action)) return err;
  if (auto it = j->find("data"); it != j->end()) req.Data = std::move(*it);
  return req;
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
    if (colon >= s.size() || s[colon] != ':' || !isSecretName(token)) continue;
    const size_t value = SkipSpace(s, colon + 1);
    out.append(s.substr(i, value - i));
    i = ValueEnd(s, value);
    if (i > value) out += s[value] == '"' ? "\"(masked)\"" : "(masked)";
  }
  return out;
}

}  // namespace orvxia::ipc
