// The real agent, a real slapd and the cloud simulator over TLS: a device
// provisioned as "staged" connects with a signed handshake, is activated,
// syncs, takes password pushes, and follows the cloud's lifecycle orders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/keys.h"
#include "ipc/client.h"
#include "ipc/wire.h"
#include "ldap/config.h"
#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/provision.h"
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
    ASSERT_EQ(testing::ProvisionDevice(*cloud_, *slapd_, root_, status), "");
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

  // One request on the control socket; its answer, or "" when the socket
  // refused or ended the connection.
  std::string Ipc(const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = utils::GetDataFolder("orvxia-service.sock");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    const std::string delimiter = "^^2552*1814^^";
    const std::string frame = request + delimiter;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
      char buf[4096];
      ssize_t n;
      while (answer.find(delimiter) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
    }
    ::close(fd);
    const size_t end = answer.find(delimiter);
    return end == std::string::npos ? "" : answer.substr(0, end);
  }
  // Registers through the control socket with a connect key for `tenant`.
  std::string Register(const std::string& tenant) {
    const std::string findmnt = root_ + "/bin/findmnt";
    std::filesystem::create_directories(root_ + "/bin");
    testing::WriteAll(findmnt, "#!/bin/sh\necho 7a6b5c4d-0000-1111-2222-333344445555\n");
    ::chmod(findmnt.c_str(), 0755);
    json req = {{"action", "register"},
                {"data", {{"serverDisplayName", "Head Office"}, {"connectKey", cloud_->ConnectKey(tenant)}}}};
    return Ipc(req.dump());
  }
  size_t ExpectedRecords() {
    size_t expected = 0;
    for (const auto& u : slapd_->seed()["users"]) expected += u["builtin"].get<bool>() ? 0 : 1;
    for (const auto& g : slapd_->seed()["groups"]) expected += g["builtin"].get<bool>() ? 0 : 1;
    return expected;
  }
  // Registration, activation and a first sync; every record sent from frame `from` on.
  void RegisterAndSync(const std::string& tenant, size_t from) {
    ASSERT_EQ(Register(tenant), R"({"success":true,"data":{}})");
    ASSERT_TRUE(WaitStatus("staged"));
    ASSERT_TRUE(cloud_->WaitForConnected(20s));
    ASSERT_TRUE(cloud_->Activate().value("ok", false));
    ASSERT_TRUE(WaitStatus("approved"));
    ASSERT_TRUE(WaitUpToDate(from));
  }
  // Stops (SIGSTOP) or resumes (SIGCONT) the directory server.
  bool SignalSlapd(int sig) {
    const int pid = std::atoi(ReadAll(slapd_->dir() + "/slapd.pid").c_str());
    return pid > 0 && ::kill(pid, sig) == 0;
  }
  // Occurrences of a text in the service log.
  size_t LogCount(const std::string& text) {
    const std::string log = ReadAll(agent_->ServiceLog());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLogCount(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (LogCount(text) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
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

  // A batch goes in one WebSocket frame, however large.
  size_t largest = 0;
  for (const auto& f : cloud_->Frames("userAndGroupUpdate")) {
    EXPECT_EQ(f.value("fragments", 0), 1) << f.value("size", 0);
    largest = std::max(largest, f.value("size", size_t{0}));
  }
  EXPECT_GT(largest, 4096u);  // more than a write buffer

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

// After the cloud's reset the control socket still serves: the status is
// read and the device registers again, for a new tenant, without a restart.
TEST_F(CloudE2E, AfterAResetTheSocketServesAndTheDeviceRegistersAgain) {
  Provision();
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  ASSERT_TRUE(cloud_->Reset());
  ASSERT_TRUE(WaitStatus("init"));
  EXPECT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "[websocketThreads] stopped", 10s));
  const std::string status = Ipc(R"({"action":"get_connection_status"})");
  EXPECT_NE(status.find(R"("device_status":"init")"), std::string::npos) << status;
  const size_t handshakes = cloud_->summary().value("handshakes", size_t{0});
  const size_t frames = cloud_->summary().value("frames", size_t{0});
  RegisterAndSync("tenant-2", frames);
  const json hs = cloud_->state(false)["handshake_log"];
  ASSERT_GT(hs.size(), handshakes);
  EXPECT_EQ(hs.back()["user_info"].value("tenant", ""), "tenant-2");
  EXPECT_EQ(Records(frames).size(), ExpectedRecords());
  StopAgent();
}

// A reset cut short after "init" was written (as an older version wrote it
// first) leaves the previous registration's store; the next registration
// still sends every object.
TEST_F(CloudE2E, RegistrationAfterAnInterruptedResetSendsEverything) {
  Provision();
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  ASSERT_TRUE(cloud_->Activate().value("ok", false));
  ASSERT_TRUE(WaitStatus("approved"));
  ASSERT_TRUE(WaitUpToDate());
  ASSERT_EQ(Records().size(), ExpectedRecords());
  std::this_thread::sleep_for(1s);  // the last acknowledgements reach the store
  StopAgent();
  // The crash window: status "init" beside the old store and settings.
  ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("device_status"), "init", 0644));
  ASSERT_TRUE(utils::IsFileExist(utils::GetDataFolder("sqlite.db")));
  StartAgent();
  ASSERT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "Service start with status 'init'", 10s));
  const size_t frames = cloud_->summary().value("frames", size_t{0});
  RegisterAndSync("tenant-3", frames);
  EXPECT_EQ(Records(frames).size(), ExpectedRecords());
  StopAgent();
}

// Long work ordered by the cloud runs beside the cloud channel: while a
// password write-back waits on a stopped directory, and while a package
// download waits on a server that never answers, acknowledgements are
// still handled.
TEST_F(CloudE2E, StalledWriteBackOrDownloadDoesNotHoldUpAcknowledgements) {
  Provision();  // activated below, which starts the sync
  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(20s));
  ASSERT_TRUE(cloud_->Activate().value("ok", false));
  ASSERT_TRUE(WaitUpToDate());
  const std::string ackDone = "Handle message 'updateAck' done";

  // A server that accepts connections (in the kernel) and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(silent, 8);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/agent.deb";

  struct Case {
    const char* name;
    std::function<void()> stall, resume;
    std::string started;  // the log line once the long work runs
  } cases[] = {
      {"password write-back to a stopped directory",
       [&] {
         ASSERT_TRUE(SignalSlapd(SIGSTOP));
         const json push = cloud_->PushPassword((*slapd_->User("bob"))["entryUUID"], "Stalled-pw-7");
         ASSERT_TRUE(push.value("ok", false)) << push.dump();
       },
       [&] { SignalSlapd(SIGCONT); }, "Handle message 'userNTPassword' done"},
      {"download from a server that never answers",
       [&] {
         ASSERT_TRUE(cloud_->SendUpgrade(
             {{"major", "1"}, {"minor", "0"}, {"hotfix", "9"}, {"build_number", "99"}, {"url", url}, {"checksum", "0"}}));
       },
       [] {}, "No md5-matched file exists, download from '" + url + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t startedBefore = LogCount(c.started);
    c.stall();
    ASSERT_TRUE(WaitLogCount(c.started, startedBefore + 1, 20s));
    const size_t before = LogCount(ackDone);
    ASSERT_TRUE(cloud_->AckNone());
    const bool handled = WaitLogCount(ackDone, before + 1, 20s);
    c.resume();
    EXPECT_TRUE(handled);
  }
  ::close(silent);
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
  // The cycle that ran when the connection came up failed for want of the
  // tenant keys; the activation that brings them asks for the next one,
  // which must not wait for the sync period.
  ASSERT_TRUE(WaitLogCount("get request data failed", 1, 20s));
  ASSERT_TRUE(cloud_->Activate().value("ok", false));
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
