// What the agent's log keeps of a large first sync: the real agent, a real
// slapd with 15000 generated users and the cloud simulator, at the default
// log levels. The log keeps 16 files of 1 MiB; a first sync must not rotate
// its own start out of it, nor write the users' records into it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/provision.h"
#include "support/sandbox.h"
#include "support/slapd.h"
#include "utils/paths.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::CloudSim;
using testing::ReadAll;
using testing::Slapd;

constexpr int kUsers = 15000;

// Every log file of the agent, and what it wrote to its standard output.
std::string AllLogs(const AgentProcess& agent) {
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(utils::GetDataFolder("log"))) text += ReadAll(e.path());
  return text + agent.Output();
}

// The texts of a log split where a JSON string inside a log line can end: a
// field value the agent logged as JSON shows up as one of them.
std::unordered_set<std::string_view> Tokens(std::string_view text) {
  std::unordered_set<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '"' || text[i] == '\\' || text[i] == ' ' || text[i] == '\n') {
      if (i > start) out.insert(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The text values of a record (and of its lists) that name the user: long
// enough not to be a scheme name, an operation or a flag.
std::vector<std::string> FieldValues(const json& record) {
  std::vector<std::string> out;
  auto take = [&](const json& v) {
    if (v.is_string() && v.get<std::string>().size() >= 8) out.push_back(v.get<std::string>());
  };
  for (const auto& [key, value] : record.items()) {
    if (value.is_array()) {
      for (const auto& e : value) take(e);
    } else {
      take(value);
    }
  }
  return out;
}

TEST(LogE2E, AFirstSyncOfManyUsersKeepsItsStartAndNoRecords) {
  const std::string root = testing::SandboxRoot();
  Slapd slapd(testing::SlapdOptions{.users = kUsers});
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  // The password checks are other tests' job; here they would only add time.
  CloudSim cloud(testing::CloudSimOptions{slapd.dir() + "/seed.json", false});
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  ASSERT_TRUE(cloud.SetAutoAck(true));  // the acknowledgements name every user too
  ASSERT_EQ(testing::ProvisionDevice(cloud, slapd, root), "");
  ASSERT_FALSE(std::filesystem::exists(utils::GetDataFolder("component.debug")));  // the default levels

  AgentProcess agent(AGENT_BIN, root, {{"SSL_CERT_FILE", cloud.caFile()}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(cloud.WaitForConnected(30s));
  ASSERT_TRUE(cloud.Activate().value("ok", false));
  ASSERT_TRUE(cloud.WaitForMessage(
      "userAndGroupUpdate", [](const json& d) { return d.value("status", "") == "up-to-date"; }, 180s))
      << "the first sync did not finish";
  ASSERT_TRUE(cloud.WaitFor([](const json& s) { return s.value("unacked", -1) == 0; }, 60s));
  // Messages are handled in order: once this one is logged, so are all the
  // acknowledgements sent before it.
  ASSERT_TRUE(cloud.Send("endOfTest", json{{"marker", "all-acks-sent-7f3a"}}));
  ASSERT_TRUE(agent.WaitForText(agent.ServiceLog(), "all-acks-sent-7f3a", 30s));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(30s), 0);

  const std::string log = AllLogs(agent);
  EXPECT_NE(log.find("Start Sync Data"), std::string::npos) << "the sync's start was rotated out of the log";
  EXPECT_NE(log.find(">>> [userAndGroupUpdate] type=request users=100 "), std::string::npos);
  EXPECT_NE(log.find(">>> [userAndGroupUpdate] type=status status=up-to-date "), std::string::npos);
  EXPECT_NE(log.find("<<< [updateAck] Ack="), std::string::npos);

  std::vector<json> users;
  for (const auto& f : cloud.Frames("userAndGroupUpdate")) {
    const json& users_ = f["data"]["users"];
    if (users_.is_array()) users.insert(users.end(), users_.begin(), users_.end());
  }
  ASSERT_GE(users.size(), static_cast<size_t>(kUsers));
  // Every field of every user against the log's tokens, and, for a spread of
  // users, every field against the whole text (a value inside a longer text).
  const auto tokens = Tokens(log);
  size_t leaks = 0, verifiers = 0;
  std::string examples;
  for (size_t i = 0; i < users.size(); ++i) {
    const json& user = users[i];
    if (user.value("SRPVerifier", "").empty()) continue;
    ++verifiers;
    for (const std::string& value : FieldValues(user)) {
      const bool leaked = tokens.count(value) > 0 || (i % 500 == 0 && log.find(value) != std::string::npos);
      if (!leaked) continue;
      if (++leaks <= 5) examples += "\n  " + user.value("uuid", "") + ": " + value.substr(0, 80);
    }
  }
  EXPECT_GE(verifiers, static_cast<size_t>(kUsers) - 10);  // the built-in users and those without a password aside
  EXPECT_EQ(leaks, 0u) << "record fields in the log, for example:" << examples;
}

}  // namespace
}  // namespace orvxia
