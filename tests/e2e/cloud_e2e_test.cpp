// The real agent, a real slapd and the cloud simulator over TLS: a device
// provisioned as "staged" connects with a signed handshake, is activated,
// syncs, takes password pushes, and follows the cloud's lifecycle orders.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/keys.h"
#include "ipc/client.h"
#include "ipc/wire.h"
#include "ldap/config.h"
#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/sandbox.h"
#include "support/slapd.h"
#include "utils/config_manager.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::CloudSim;
using testing::ReadAll;
using testing::Slapd;

const char kDeviceId[] = "4C4C4544-0042-3510-8051-B7C04F4E3332";

class CloudE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::SandboxRoot();
    slapd_ = std::make_unique<Slapd>();
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
    cloud_ = std::make_unique<CloudSim>(testing::CloudSimOptions{slapd_->dir() + "/seed.json"});
    ASSERT_TRUE(cloud_->ok()) << cloud_->error();
  }
  void TearDown() override {
    if (HasFailure() && cloud_) std::cerr << "--- cloud log ---\n" << cloud_->Log() << "\n";
    if (HasFailure() && agent_) std::cerr << "--- agent log ---\n" << ReadAll(agent_->ServiceLog()) << "\n";
    agent_.reset();
  }

  // A registered device as registration leaves it: status, settings, ws key,
  // directory settings, and the machine's DMI identity.
  void Provision(const std::string& status = "staged") {
    std::filesystem::remove_all(utils::GetDataFolder());
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("device_status"), status, 0644));
    ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("tenant"), "tenant-1", 0600));
    ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("domain"), cloud_->domain(), 0600));
    auto ws = crypto::GenerateWSKeyPair();
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(cloud_->SetWsPublicKey(ws->publicKeyString, kDeviceId));
    ASSERT_FALSE(ldap::CreateConfig(slapd_->host(), slapd_->base(), slapd_->adminDn(), slapd_->adminPassword(),
                                    slapd_->port()));
    std::filesystem::create_directories(root_ + "/sys/class/dmi/id");
    testing::WriteAll(root_ + "/sys/class/dmi/id/product_uuid", std::string(kDeviceId) + "\n");
  }

  void StartAgent(std::map<std::string, std::string> env = {}) {
    env["SSL_CERT_FILE"] = cloud_->caFile();
    agent_ = std::make_unique<AgentProcess>(AGENT_BIN, root_, env);
    ASSERT_TRUE(agent_->Start());
  }
  void StopAgent() {
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    EXPECT_EQ(agent_->Wait(20s), 0);
  }
  std::string Status() { return ReadAll(utils::GetDataFolder("device_status")); }
  bool WaitStatus(const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (Status() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool StatusReported(const std::string& status, size_t from = 0) {
    return cloud_->WaitForMessage(
        "deviceStatus", [&](const json& d) { return d.value("device_status", "") == status; }, 15s, from);
  }
  // Waits for the "up-to-date" of a sync, among the frames from index `from`.
  bool WaitUpToDate(size_t from = 0) {
    return cloud_->WaitForMessage(
        "userAndGroupUpdate", [](const json& d) { return d.value("status", "") == "up-to-date"; }, 20s, from);
  }
  std::vector<json> Records(size_t from = 0) {
    std::vector<json> out;
    for (const auto& f : cloud_->Frames("userAndGroupUpdate", from)) {
      const json& d = f["data"];
      if (d.value("type", "") != "request") continue;
      for (const char* list : {"users", "groups"})
        if (d[list].is_array())
          for (const auto& r : d[list]) out.push_back(r);
    }
    return out;
  }
  std::string AllLogs() {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(utils::GetDataFolder("log"))) text += ReadAll(e.path());
    return text + agent_->Output();
  }

  std::string root_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<CloudSim> cloud_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(CloudE2E, ActivationSyncPasswordPushAndRestart) {
  Provision();
  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  ASSERT_TRUE(StatusReported("staged"));
  ASSERT_TRUE(cloud_->SetAutoAck(true));

  const json activation = cloud_->Activate();
  ASSERT_TRUE(activation.value("ok", false)) << activation.dump();
  ASSERT_TRUE(WaitStatus("approved"));
  ASSERT_TRUE(StatusReported("approved"));
  ASSERT_TRUE(WaitUpToDate());

  // Every record is well-formed; every verifier and NT envelope checks out.
  EXPECT_EQ(cloud_->Violations(), json::array());
  ASSERT_TRUE(cloud_->WaitForChecks(60s));
  EXPECT_EQ(cloud_->CheckFailures(), json::array());
  size_t expected = 0;
  for (const auto& u : slapd_->seed()["users"]) expected += u["builtin"].get<bool>() ? 0 : 1;
  for (const auto& g : slapd_->seed()["groups"]) expected += g["builtin"].get<bool>() ? 0 : 1;
  const auto records = Records();
  EXPECT_EQ(records.size(), expected);
  for (const auto& r : records) {
    if (r["uuid"] == (*slapd_->User("alice"))["entryUUID"]) {
      EXPECT_EQ(r["memberOf"], json::array({(*slapd_->Group("developers"))["entryUUID"]}));
      EXPECT_EQ(cloud_->Verdict(r["uuid"]).value("srp", ""), "ok");
    }
    if (r["uuid"] == (*slapd_->User("carol"))["entryUUID"]) {
      EXPECT_EQ(r["Mail"], "carol@example.com");
    }
  }

  // A password pushed by the cloud reaches the directory.
  const std::string bobUuid = (*slapd_->User("bob"))["entryUUID"];
  const std::string bobDn = (*slapd_->User("bob"))["dn"];
  const json push = cloud_->PushPassword(bobUuid, "Pushed-pw-42");
  ASSERT_TRUE(push.value("ok", false)) << push.dump();
  int status = -1;
  for (int i = 0; i < 250 && status != 0; ++i) {
    std::this_thread::sleep_for(20ms);
    slapd_->Run("ldapwhoami -x -H \"$LDAP_URI\" -D '" + bobDn + "' -w Pushed-pw-42 >/dev/null 2>&1", &status);
  }
  EXPECT_EQ(status, 0);

  // After a restart, only what changed since the acknowledgements goes again: bob.
  StopAgent();
  const size_t framesBefore = cloud_->summary().value("frames", size_t{0});  // frame indexes are global
  StartAgent();
  ASSERT_TRUE(WaitUpToDate(framesBefore));
  const auto resent = Records(framesBefore);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0]["uuid"], bobUuid);
  ASSERT_TRUE(cloud_->WaitForChecks(30s));
  EXPECT_EQ(cloud_->Verdict(bobUuid).value("srp", ""), "ok") << cloud_->Verdict(bobUuid).dump();

  // Error 5 restricts the device; the connection stays.
  const size_t connections = cloud_->summary().value("connections", 0);
  ASSERT_TRUE(cloud_->SendError(5));
  ASSERT_TRUE(WaitStatus("restricted"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cloud_->summary().value("connections", 0), connections);
  StopAgent();

  // No secret the test planted reaches any log.
  const std::string logs = AllLogs();
  std::vector<std::string> secrets = {slapd_->adminPassword(), "Pushed-pw-42",
                                      crypto::LoadWSKey().ok() ? std::string(crypto::LoadWSKey()->data()) : ""};
  for (const char* k : {"aes_key", "private_pkcs8"}) {
    if (activation.contains("tenant") && activation["tenant"].contains(k)) secrets.push_back(activation["tenant"][k]);
  }
  for (const auto& u : slapd_->seed()["users"]) {
    for (const char* field : {"cleartext", "userPassword", "sambaNTPassword"}) {
      if (!u[field].is_string() || u[field].get<std::string>().empty()) continue;
      std::string s = u[field];
      secrets.push_back(s);
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::string(field) == "sambaNTPassword") secrets.push_back(s);
    }
  }
  for (const auto& s : secrets) {
    if (s.size() >= 6) {
      EXPECT_EQ(logs.find(s), std::string::npos) << "a log holds a planted secret";
    }
  }
}

TEST_F(CloudE2E, LifecycleOrders) {
  struct Case {
    const char* name;
    std::function<bool(CloudSim&)> order;
    std::string status;
    bool dataCleared;
    bool threadsEnd;
  } cases[] = {
      {"reset", [](CloudSim& c) { return c.Reset(); }, "init", true, true},
      {"error 4", [](CloudSim& c) { return c.SendError(4); }, "device_uuid_duplicated", false, false},
      {"error 3", [](CloudSim& c) { return c.SendError(3); }, "removed", false, false},
      {"unknown error code", [](CloudSim& c) { return c.SendError(7); }, "staged", false, false},
      {"unknown action", [](CloudSim& c) { return c.Notify("hibernate"); }, "staged", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provision();
    StartAgent();
    ASSERT_TRUE(cloud_->WaitForConnected(20s));
    const size_t before = cloud_->summary().value("connections", 0);
    ASSERT_TRUE(c.order(*cloud_));
    ASSERT_TRUE(WaitStatus(c.status)) << Status();
    if (c.threadsEnd) {
      EXPECT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "[websocketThreads] stopped", 10s));
    }
    std::this_thread::sleep_for(1500ms);
    for (const char* f : {"tenant", "domain", "ws.key", "sqlite.db", "last_connect_time"}) {
      EXPECT_EQ(utils::IsFileExist(utils::GetDataFolder(f)), !c.dataCleared && std::string(f) != "sqlite.db") << f;
    }
    EXPECT_TRUE(utils::IsFileExist(utils::GetDataFolder("config")));  // the directory settings stay
    const size_t after = cloud_->summary().value("connections", 0);
    const std::string name = c.name;
    if (name == "error 4" || name == "reset") {
      EXPECT_EQ(after, before);
    }
    if (name == "error 3") {
      EXPECT_EQ(after, before + 1);  // one more connection, then the loop ends
    }
    StopAgent();
  }
}

TEST_F(CloudE2E, RejectedHandshakeClearsTheRegistration) {
  Provision();
  ASSERT_TRUE(cloud_->RejectHandshakes(true));
  StartAgent();
  ASSERT_TRUE(WaitStatus("init"));
  EXPECT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "[websocketThreads] stopped", 10s));
  for (const char* f : {"tenant", "domain", "ws.key", "last_connect_time"}) {
    EXPECT_FALSE(utils::IsFileExist(utils::GetDataFolder(f))) << f;
  }
  EXPECT_TRUE(cloud_->WaitForRejections(1, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cloud_->summary().value("rejections", 0), 1);  // no second attempt
  StopAgent();
}

TEST_F(CloudE2E, ProxyVariablesAreHonoured) {
  testing::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Provision();
  StartAgent({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", ""}});
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  const auto requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], "CONNECT " + cloud_->domain());
  StopAgent();
}

TEST_F(CloudE2E, BadInputFromTheCloudNeverCrashesTheAgent) {
  Provision("approved");
  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  ASSERT_TRUE(cloud_->Activate().value("ok", false));
  // A cycle that ran before the tenant keys arrived failed, and the next
  // would wait for the sync period: ask for one now.
  auto client = ipc::IpcClient::Connect(ipc::ClientSocketPath());
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto answer = client->Call(ipc::kActionSyncNow);
  ASSERT_TRUE(answer.ok() && answer->success) << (answer.ok() ? answer->data.dump() : answer.error().text());
  ASSERT_TRUE(WaitUpToDate());
  struct Case {
    const char* channel;
    json data;
  } payloads[] = {
      {"notify", json{{"action", 5}}},
      {"notify", json::array({1, 2})},
      {"notify", json{{"action", "activate"}, {"NTEncryptKey", "x"}}},
      {"notify", json{{"action", "activate"}, {"NTEncryptKey", {{"NTAESKey", "not base64"}}}}},
      {"error", json{{"code", "5"}}},
      {"error", json{{"code", 3.5}}},
      {"updateAck", json{{"Ack", "x"}}},
      {"updateAck", json{{"Ack", json::array({json{{"uuid", 1}}})}}},
      {"updateAck", json{{"Ack", nullptr}}},
      {"userNTPassword", json{{"NTPasswordInfos", json::object()}}},
      {"userNTPassword", json{{"NTPasswordInfos", json::array({json{{"uuid", "u"}, {"UserAESKey", "!!"}}})}}},
      {"deviceUpgrade", json{{"url", 1}}},
      {"deviceUpgrade", "text"},
      {"unknownChannel", json::object()},
  };
  for (const auto& p : payloads) ASSERT_TRUE(cloud_->Send(p.channel, p.data)) << p.channel;
  // Frames that end the conversation: the agent reconnects each time.
  // Among them a byte-order mark, nesting past 64 levels and a message over
  // 16 MiB: each ends that connection only.
  for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"binary", R"({"channel":"notify","data":{}})"},
           {"text", "not json"},
           {"text", "[1,2]"},
           {"text", "\xEF\xBB\xBF" R"({"channel":"notify","data":{"action":"none"}})"},
           {"text", R"({"channel":"notify","data":)" + std::string(200, '[') + std::string(200, ']') + "}"},
           {"text", R"({"channel":"notify","data":")" + std::string(17 << 20, 'x') + "\"}"}}) {
    const size_t connections = cloud_->summary().value("connections", 0);
    ASSERT_TRUE(cloud_->SendRaw(type, text));
    ASSERT_TRUE(cloud_->WaitForConnections(connections + 1, 20s)) << type << " " << text.substr(0, 80);
  }
  EXPECT_EQ(Status(), "approved");
  EXPECT_TRUE(agent_->running());
  // Still at work on the new connection: an order is answered.
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  ASSERT_TRUE(cloud_->SendError(5));
  ASSERT_TRUE(WaitStatus("restricted"));
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(agent_->Wait(20s), 0);
}

}  // namespace
}  // namespace orvxia
