// Request dispatch of the control socket: one message, as the frame
// splitter hands it over, answered by the server's own request handling
// with the full action table of an unregistered device. Every message gets
// exactly one response, a JSON object {"success": bool, "data": ...}, and
// no response carries a password or connect key of the request.
//
// The agent in the sandbox is "connected" and stopping, so that
// set_connected answers at once. Requests that would leave the machine (a
// test bind to the named directory server, a registration with a valid
// connect key) are not handed on: their reading up to that point is the
// same as that of the requests that are.
#include "base/json.h"
#include "fuzz_support.h"
#include "ipc/actions.h"
#include "ipc/register.h"
#include "ipc/server.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/service_abort.h"

using namespace orvxia;

namespace {

std::shared_ptr<ipc::IpcServer> g_server;

// Collects what the handling writes.
class Capture : public ipc::IChannel {
 public:
  Result<std::optional<std::string>> Read() override { return std::optional<std::string>(); }
  Error Write(std::string_view data) override {
    frames.emplace_back(data);
    return {};
  }
  std::vector<std::string> frames;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Every member of `obj` whose name is `key` in any letter case.
std::vector<const Json*> Members(const Json& obj, std::string_view key) {
  std::vector<const Json*> out;
  if (!obj.is_object()) return out;
  for (const auto& [name, value] : obj.items()) {
    if (EqualFold(name, key)) out.push_back(&value);
  }
  return out;
}

bool AnyNonEmptyText(const Json& obj, std::string_view key) {
  for (const Json* v : Members(obj, key)) {
    if (v->is_string() && !v->get<std::string>().empty()) return true;
  }
  return false;
}

// Whether handling the request could reach the network. Errs on the side of
// "yes": member names and action names in any letter case count.
bool LeavesMachine(const Json& request) {
  for (const Json* action : Members(request, "action")) {
    if (!action->is_string()) continue;
    const std::string name = action->get<std::string>();
    for (const Json* data : Members(request, "data")) {
      if (EqualFold(name, ipc::kActionSetLdapInfo)) {
        bool all = true;
        for (const char* key : {"host", "basedn", "binddn", "password", "port"}) all = all && AnyNonEmptyText(*data, key);
        if (all) return true;
      }
      if (EqualFold(name, ipc::kActionRegister) && AnyNonEmptyText(*data, "serverDisplayName")) {
        for (const Json* key : Members(*data, "connectKey")) {
          if (key->is_string() && ipc::ParseConnectKey(key->get<std::string>()).ok()) return true;
        }
      }
    }
  }
  return false;
}

void CollectSecrets(const Json& j, std::vector<std::string>* out) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if ((EqualFold(key, "password") || EqualFold(key, "connectKey")) && value.is_string()) {
        out->push_back(value.get<std::string>());
      }
      CollectSecrets(value, out);
    }
  } else if (j.is_array()) {
    for (const Json& e : j) CollectSecrets(e, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitSandbox();
  FUZZ_CHECK(!utils::SetDeviceStatus(utils::kStatusInit));
  utils::GlobalWatcher().Set({utils::WebsocketConnected});
  utils::ServiceAbortFunc();
  ipc::SetCloudChannelStarter([] {});
  auto server = ipc::newIpcServer(ipc::Addr(), ipc::getIpcRouteMap(utils::kStatusInit));
  FUZZ_CHECK(server.ok());
  g_server = *server;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = fuzz::AsText(data, size);
  const Result<Json> parsed = ParseJson(raw);
  if (parsed.ok() && LeavesMachine(*parsed)) return 0;

  Capture out;
  g_server->handleRequest(raw, out);
  FUZZ_CHECK(out.frames.size() == 1);
  auto response = ParseJson(out.frames[0]);
  FUZZ_CHECK(response.ok() && response->is_object());
  FUZZ_CHECK(response->contains("success") && (*response)["success"].is_boolean());
  FUZZ_CHECK(response->contains("data"));

  if (parsed.ok()) {
    std::vector<std::string> secrets;
    CollectSecrets(*parsed, &secrets);
    // Looked for only when it holds a character no response text has, so
    // that no fixed wording matches by chance.
    for (const std::string& s : secrets) {
      if (s.size() >= 6 && s.find_first_of("#$%~") != std::string::npos) {
        FUZZ_CHECK(out.frames[0].find(s) == std::string::npos);
      }
    }
  }
  return 0;
}
