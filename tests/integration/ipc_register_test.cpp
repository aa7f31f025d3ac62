// The register action against the cloud simulator over verified TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "crypto/keys.h"
#include "ipc/actions.h"
#include "ipc/register.h"
#include "ldap/config.h"
#include "sqlite/sqlite.h"
#include "support/cloud_sim.h"
#include "unit/ipc_test_support.h"
#include "utils/config_manager.h"
#include "utils/device_status.h"

namespace orvxia::ipc {
namespace {

using namespace std::chrono_literals;
using orvxia::testing::CloudSim;
using orvxia::testing::ReadAll;
using orvxia::testing::WriteAll;
using testing::LogMark;
using testing::RawClient;
using testing::RunningServer;
using testing::TestLogPath;

// Runs the register action end to end: a socket client sends the JSON request to a server started
// inside the test, and the handler calls the simulated cloud over TLS. The checks then compare the
// answer, the log, the files in the data folder and the request the simulator recorded. One
// simulator serves the whole suite and its registration count keeps growing, so tests take the
// count first and compare the difference. Device status, data files and environment variables also
// outlive a single case, and have to be set before the server starts.
const char kBiosUuid[] = "4C4C4544-0042-3510-8051-B4C04F4B3732";

std::string Data(const std::string& name) { return utils::GetDataFolder(name); }

// What the device signature reads on this machine: the firmware UUID and
// the root file system's UUID (through findmnt).
void ProvideHardware() {
  const std::string dmi = utils::GetDmiProductUuidPath();
  std::filesystem::create_directories(std::filesystem::path(dmi).parent_path());
  WriteAll(dmi, std::string(kBiosUuid) + "\n");
  const std::string findmnt = utils::GetPotentialBinPaths("findmnt")[0];
  std::filesystem::create_directories(std::filesystem::path(findmnt).parent_path());
  // The script ignores its arguments and prints one fixed UUID, so the signature does not depend
  // on the disks of the test machine. It must be made executable before the agent can run it.
  WriteAll(findmnt, "#!/bin/sh\necho 0d1e2f3a-aaaa-bbbb-cccc-000000000001\n");
  ::chmod(findmnt.c_str(), 0755);
}

// The public half of ws.key as the cloud expects it (base64 of PKCS#1
// RSAPublicKey DER), worked out by the openssl command line.
std::string PublicHalfOfWsKey() {
  // ws.key holds base64 text around a DER private key. If it can't be decoded, the returned
  // sentence equals no public key, so the caller's comparison fails and shows the cause.
  auto der = base64::Decode(ReadAll(Data("ws.key")));
  if (!der.ok()) return "ws.key is not base64";
  const std::string tmp = orvxia::testing::MakeTempDir("orvxia-wskey");
  WriteAll(tmp + "/key.der", *der);
  // `-w0` keeps the base64 on one line; wrapped output would never equal the JSON string. If
  // openssl can't be started or rejects the key, the result is empty and the comparison fails too.
  const std::string cmd = "openssl rsa -inform DER -in " + tmp + "/key.der -RSAPublicKey_out -outform DER 2>/dev/null"
                          " | base64 -w0";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // The directory holds the private key in the clear, so it goes as soon as the pipe is closed.
  orvxia::testing::RemoveTree(tmp);
  return out;
}

class RegisterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestLogPath();
    ProvideHardware();
    sim_ = new CloudSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    // The starter set in SetUp captures a fixture object, and none is left once the suite ends.
    SetCloudChannelStarter(nullptr);
  }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against a simulator
    // that did not start.
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ::setenv("SSL_CERT_FILE", sim_->caFile().c_str(), 1);
    // Counts the starts instead of opening a channel. The counter is atomic because the handler
    // may call this from a server thread.
    SetCloudChannelStarter([this] { ++cloudChannelStarts_; });
  }
  void TearDown() override {
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    // An accepted registration leaves "staged" behind; the next test needs "init". The setter
    // returns an error object that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
  }
  size_t Registrations() const { return sim_->summary().value("registrations", size_t{0}); }

  static CloudSim* sim_;
  std::atomic<int> cloudChannelStarts_{0};
};
CloudSim* RegisterTest::sim_ = nullptr;

std::string RegisterRequest(const std::string& name, const std::string& key) {
  Json data = Json::object();
  data["serverDisplayName"] = name;
  data["connectKey"] = key;
  Json req = Json::object();
  req["action"] = "register";
  req["data"] = data;
  return DumpJson(req);
}

// Answers are compared as whole strings, so member order and spacing count as well.
const std::string kAccepted = R"({"success":true,"data":{}})";
const std::string kFailed = R"({"success":false,"data":{"code":1,"reason":"register failed"}})";

TEST_F(RegisterTest, OnlyA204FromTheVerifiedCloudRegisters) {
  const std::string closedProxy = "http://127.0.0.1:9";
  // The explicit length 5 keeps the final zero byte, which a plain C string would lose. For this
  // key the checks below expect the tenant "te" and an empty domain.
  const std::string keyWithoutDomain = base64::Encode(std::string("\x01\x02te\x00", 5));
  struct Case {
    std::string name;
    int cloudStatus;
    std::string key;          // "" for the simulator's key
    bool settings;            // a directory settings file with a base DN
    bool trustCloud;          // SSL_CERT_FILE names the simulator's CA
    bool proxyInEnvironment;  // https_proxy points at nothing
    std::string answer;
    std::string logged;  // an error line, or "" with success
  } cases[] = {
      {"accepted", 204, "", true, true, false, kAccepted, ""},
      {"accepted without settings", 204, "", false, true, false, kAccepted, ""},
      {"accepted with a proxy in the environment", 204, "", true, true, true, kAccepted, ""},
      {"200 is not 204", 200, "", true, true, false, kFailed,
       "Failed to register: Register request execution failed: [error code] 200"},
      {"403", 403, "", true, true, false, kFailed,
       "Failed to register: Register request execution failed: [error code] 403"},
      {"cloud certificate not trusted", 204, "", true, false, false, kFailed, ""},
      {"connect key without domain", 204, keyWithoutDomain, true, true, false, kFailed,
       "Failed to register: Failed to connect register server: no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier accepted case left "staged", and files from an earlier case could satisfy the
    // checks below without this case having written them.
    ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
    for (const char* f : {"config", "device_signature", "ws.key", "tenant", "domain"}) {
      ASSERT_FALSE(utils::RemoveAll(Data(f)));
    }
    // The base DN must turn up in the registration body, while the password is searched for in the
    // log and must not be there.
    if (c.settings) {
      ASSERT_FALSE(ldap::CreateConfig("127.0.0.1", "dc=example,dc=org", "cn=r", "Pw-Settings-1", "389"));
    }
    // Set again for each case, because the untrusted case removes the variable and a later case
    // needs it back.
    if (c.trustCloud) {
      ::setenv("SSL_CERT_FILE", sim_->caFile().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    // A request sent through this proxy could not reach the cloud, so acceptance shows that the
    // proxy variables are not followed. They stay set until TearDown.
    if (c.proxyInEnvironment) {
      ::setenv("https_proxy", closedProxy.c_str(), 1);
      ::setenv("HTTPS_PROXY", closedProxy.c_str(), 1);
    }
    ASSERT_TRUE(sim_->SetRegisterStatus(c.cloudStatus)) << sim_->lastError();
    const std::string key = c.key.empty() ? sim_->ConnectKey("tenant-7") : c.key;
    const size_t before = Registrations();
    cloudChannelStarts_ = 0;
    // Taken before the server starts, so the text read later covers the whole request.
    LogMark mark;
    {
      // The inner scope ends the client first and then the server, before log, status and files
      // are examined.
      RunningServer server(utils::GetDataFolder("register.sock"), getIpcRouteMap("init"));
      RawClient client(utils::GetDataFolder("register.sock"));
      EXPECT_EQ(client.Call(RegisterRequest("Branch Office DC", key)), c.answer);
    }
    const std::string log = mark.Text();
    EXPECT_EQ(log.find(key), std::string::npos) << "the connect key reached the log";
    EXPECT_EQ(log.find("Pw-Settings-1"), std::string::npos);
    const bool accepted = c.answer == kAccepted;
    EXPECT_EQ(utils::GetDeviceStatus(), accepted ? "staged" : "init");
    EXPECT_EQ(ReadAll(Data("device_status")), accepted ? "staged" : "init");
    // The channel starts once after success and not at all after a failure.
    EXPECT_EQ(cloudChannelStarts_, accepted ? 1 : 0);
    // The settings are stored before the cloud is asked and stay after a failure.
    EXPECT_EQ(ReadAll(Data("tenant")), c.key.empty() ? "tenant-7" : "te");
    EXPECT_EQ(ReadAll(Data("domain")), c.key.empty() ? sim_->domain() : "");
    if (!c.logged.empty()) {
      EXPECT_TRUE(mark.Has("error", c.logged)) << log;
    }
    // For the untrusted certificate just the fixed start of the message is compared, leaving the
    // wording of the TLS error open.
    if (!accepted && c.logged.empty()) {
      EXPECT_NE(log.find("msg=\"Failed to register: Failed to connect register server: "), std::string::npos) << log;
    }
    // The simulator counts requests that arrive, not those it accepts: the 200 and 403 cases add
    // one each. Without trust the handshake fails before a request is sent, and without a domain
    // there is no host to call.
    const bool reachedCloud = c.trustCloud && c.key.empty();
    // Fatal, because `back()` below would otherwise read the entry of an earlier case.
    ASSERT_EQ(Registrations(), before + (reachedCloud ? 1 : 0)) << sim_->Log();
    if (!reachedCloud) continue;

    const Json reg = sim_->state()["registration_log"].back();
    EXPECT_EQ(reg["method"], "POST");
    EXPECT_EQ(reg["target"], "/ws/v1/ldapsync/register");
    EXPECT_EQ(reg["bearer"], key);
    std::set<std::string> headerNames;
    for (const auto& h : reg["headers"]) {
      std::string name = h[0].get<std::string>();
      // Header names are case-insensitive in HTTP, so they are folded before comparing. The cast
      // to unsigned char matters because tolower is undefined for negative values.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headerNames.insert(name);
    }
    // The set must match exactly, so an extra header such as User-Agent fails the test.
    EXPECT_EQ(headerNames, (std::set<std::string>{"host", "authorization", "content-length"}));
    // An array comparison, so the order of the body members is fixed as well.
    EXPECT_EQ(reg["body_keys"], Json::parse(R"(["uuid","platform","ws_public_key","hostname","basedn"])"));
    EXPECT_EQ(reg["body"]["uuid"], kBiosUuid);
    EXPECT_EQ(reg["body"]["platform"], "Linux");
    EXPECT_EQ(reg["body"]["hostname"], "Branch Office DC");
    EXPECT_EQ(reg["body"]["basedn"], c.settings ? "dc=example,dc=org" : "");
    // Ties the key sent to the cloud to the private key kept on disk.
    EXPECT_EQ(reg["body"]["ws_public_key"], PublicHalfOfWsKey());
    EXPECT_EQ(reg["problems"], Json::array());
    // `rfind` with position 0 is a prefix test: the signature must begin with the version and
    // firmware UUID.
    EXPECT_EQ(ReadAll(Data("device_signature")).rfind(std::string(R"({"version":2,"bios_uuid":")") + kBiosUuid + "\"", 0),
              0u);
    EXPECT_EQ(orvxia::testing::FileMode(Data("device_signature")), 0600u);
    // Holds in both directions: the warning appears without settings and is absent with them.
    // Missing settings do not stop the registration; they only leave basedn empty.
    EXPECT_EQ(log.find("load config failed: ") != std::string::npos, !c.settings);
    if (!c.settings) {
      EXPECT_TRUE(mark.Has("warning", "load config failed: failed to read config file: open " + Data("config") +
                                          ": No such file or directory\nPlease re-register"))
          << log;
    }
  }
  EXPECT_EQ(sim_->Violations(), Json::array());
}

// Two clients asking at the same moment: one registration reaches the
// cloud, the other finds the status no longer "init". Whatever the store
// held before is gone, so the new registration sends every object again.
TEST_F(RegisterTest, ConcurrentRequestsRegisterOnceFromAnEmptyStore) {
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
  ASSERT_TRUE(sim_->SetRegisterStatus(204));
  auto store = sqlite::GetInstance();
  ASSERT_TRUE(store);
  // One local and one server row for the same object, so the empty result at the end can only come
  // from clearing the store.
  ASSERT_FALSE(store->UpdateLocalEntryCSN("user", "left-over-uuid", "", "", "20240101000000.000000Z#000000#000#000000"));
  ASSERT_FALSE(store->UpdateServerEntryCSN("left-over-uuid", "20240101000000.000000Z#000000#000#000000"));
  store.reset();

  const std::string key = sim_->ConnectKey("tenant-8");
  const size_t before = Registrations();
  cloudChannelStarts_ = 0;
  constexpr int kClients = 4;
  // Sized in advance, so each thread writes its own element without a lock. An empty optional
  // marks a call that brought no answer.
  std::vector<std::optional<std::string>> answers(kClients);
  {
    RunningServer server(utils::GetDataFolder("register.sock"), getIpcRouteMap("init"));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // `i` is copied because the loop changes it while the threads run; `answers` and `key`
      // outlive the join.
      clients.emplace_back([&answers, &key, i] {
        RawClient client(utils::GetDataFolder("register.sock"));
        answers[i] = client.Call(RegisterRequest("Twin " + std::to_string(i), key));
      });
    }
    // Joined inside the scope, so the server is still up for the slowest client.
    for (auto& t : clients) t.join();
  }
  // With four clients the result must be 1 accepted and 3 refused; a missing or different answer
  // raises neither count and so fails the test.
  int accepted = 0, refused = 0;
  for (const auto& a : answers) {
    if (a == kAccepted) ++accepted;
    if (a == R"({"success":false,"data":{"code":2,"reason":"request error"}})") ++refused;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, kClients - 1);
  EXPECT_EQ(Registrations(), before + 1);
  EXPECT_EQ(cloudChannelStarts_, 1);
  auto rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace orvxia::ipc
