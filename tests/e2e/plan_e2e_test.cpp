// orvxiactl plan with the real agent, a real slapd and the cloud simulator:
// what it lists is what the next cycle sends, it sends and changes nothing
// itself, the guard's decision, the forms and the exit statuses.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/agent_e2e.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReadAll;
using testing::SlapdOptions;
using Cli = testing::CliRun;

const char kDeviceId[] = "5D5D5544-0042-3510-8051-B7C04F4E3333";

class PlanE2E : public testing::AgentE2ETest {
 protected:
  // A registered device, running and connected, the cloud acknowledging
  // every batch; `beforeActivation` runs while it is "staged"; then it is
  // activated and its first cycle's objects are all acknowledged.
  void StartApproved(SlapdOptions options, const std::function<void()>& beforeActivation = {}) {
    StartDirectoryAndCloud(options, kDeviceId, false);
    StartConnectedAgent();
    ASSERT_TRUE(cloud_->SetAutoAck(true));
    if (beforeActivation) beforeActivation();
    ActivateAndWaitUpToDate();
    ASSERT_TRUE(WaitAcknowledged(SeedObjects()));
  }

  Cli Run(const std::string& args) { return RunShell(CliCommand(args + " 2>&1")); }
  json Plan(const std::string& more = "") {
    const Cli r = Run("plan --json " + more);
    EXPECT_EQ(r.status, 0) << r.out;
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.out;
      return json::object();
    }
  }
  std::string BulkDn(int n) const {
    char uid[16];
    std::snprintf(uid, sizeof uid, "bulk%05d", n);
    return std::string("uid=") + uid + ",ou=users,ou=bulk," + slapd_->base();
  }
  // Every file of the data folder but the log and SQLite's shared-memory
  // index (a read may touch it), with its bytes.
  static std::map<std::string, std::string> DataFiles() {
    std::map<std::string, std::string> out;
    const std::filesystem::path dir = utils::GetDataFolder();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), dir).string();
      if (rel.rfind("log/", 0) == 0 || rel.ends_with("-shm")) continue;
      out[rel] = ReadAll(e.path().string());
    }
    return out;
  }
  static std::set<std::string> Uuids(const json& objects, bool deletions) {
    std::set<std::string> out;
    for (const auto& o : objects) {
      if ((o["op"] == "delete") == deletions) out.insert(o["uuid"].get<std::string>());
    }
    return out;
  }

};

TEST_F(PlanE2E, ListsWhatTheNextCycleSendsAndChangesNothing) {
  StartApproved({.users = 12});
  EXPECT_EQ(Run("plan --detailed-exitcode").status, 0);  // all acknowledged: nothing would go

  // One user added, one changed, one deleted.
  const std::string added = "uid=newcomer,ou=users,ou=bulk," + slapd_->base();
  Ldap("ldapadd", "dn: " + added +
                      "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: newcomer\ncn: New Comer\n"
                      "sn: Comer\nuidNumber: 7001\ngidNumber: 7001\nhomeDirectory: /home/newcomer\n");
  const json& dave = *slapd_->User("dave");
  Ldap("ldapmodify", "dn: " + dave["dn"].get<std::string>() + "\nchangetype: modify\nreplace: title\ntitle: Chief\n");
  Ldap("ldapdelete", BulkDn(2) + "\n");
  const std::string deletedUuid = (*slapd_->User("bulk00002"))["entryUUID"];

  const size_t framesBefore = Frames();
  const auto filesBefore = DataFiles();
  ASSERT_TRUE(filesBefore.count("sqlite.db"));
  const json plan = Plan();
  EXPECT_EQ(plan["result"], "ok") << plan.dump();
  EXPECT_EQ(plan["error"], "");
  EXPECT_EQ(plan["changes"], json::parse(R"({"add":1,"update":1,"delete":1})")) << plan.dump();
  EXPECT_EQ(plan["truncated"], false);
  EXPECT_EQ(plan["deletions_held"], false);
  EXPECT_EQ(plan["held_users"], json::array());
  EXPECT_EQ(plan["read"]["users"].get<int>(), SeedUsers());  // one gone, one come
  ASSERT_EQ(plan["objects"].size(), 3u) << plan.dump();
  const json& del = plan["objects"][0];
  EXPECT_EQ(del, json({{"op", "delete"}, {"type", "user"}, {"uuid", deletedUuid}, {"name", BulkDn(2)},
                       {"unacknowledged", false}}));
  // Then by name: dave's DN before the newcomer's.
  EXPECT_EQ(plan["objects"][1], json({{"op", "update"}, {"type", "user"}, {"uuid", dave["entryUUID"]},
                                      {"name", dave["dn"]}, {"unacknowledged", false}}));
  EXPECT_EQ(plan["objects"][2]["op"], "add");
  EXPECT_EQ(plan["objects"][2]["type"], "user");
  EXPECT_EQ(plan["objects"][2]["name"], added);
  EXPECT_EQ(plan["objects"][2]["unacknowledged"], false);
  EXPECT_LT(plan["objects"][1]["name"].get<std::string>(), plan["objects"][2]["name"].get<std::string>());
  // No secret of any kind in the answer.
  for (const auto& o : plan["objects"]) EXPECT_EQ(o.size(), 5u) << o.dump();

  // The other forms, and the limit.
  const Cli table = Run("plan");
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, "Plan: 1 to add, 1 to update, 1 to delete\n"
                       "delete  user   " + BulkDn(2) + "\n"
                       "update  user   " + dave["dn"].get<std::string>() + "\n"
                       "add     user   " + added + "\n");
  const Cli csv = Run("plan --csv");
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out.substr(0, csv.out.find("\r\n")), "op,type,uuid,name,unacknowledged");
  EXPECT_NE(csv.out.find("\r\ndelete,user," + deletedUuid + ",\"" + BulkDn(2) + "\",false\r\n"), std::string::npos)
      << csv.out;
  EXPECT_NE(csv.out.find("\r\nupdate,user," + dave["entryUUID"].get<std::string>() + ",\"" +
                         dave["dn"].get<std::string>() + "\",false\r\n"),
            std::string::npos)
      << csv.out;
  const json one = Plan("--limit 1");
  ASSERT_EQ(one["objects"].size(), 1u);
  EXPECT_EQ(one["objects"][0]["op"], "delete");
  EXPECT_EQ(one["truncated"], true);
  EXPECT_EQ(one["changes"], plan["changes"]);
  const Cli tooMany = Run("plan --limit 20001");
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_NE(tooMany.out.find("limit must be a whole number from 0 to 20000"), std::string::npos) << tooMany.out;
  EXPECT_EQ(Run("plan --detailed-exitcode").status, 2);

  // Nothing went to the cloud, nothing in the data folder changed.
  EXPECT_EQ(Frames(), framesBefore);
  const auto filesAfter = DataFiles();
  EXPECT_EQ(filesAfter.size(), filesBefore.size());
  for (const auto& [name, bytes] : filesBefore) {
    ASSERT_TRUE(filesAfter.count(name)) << name;
    EXPECT_TRUE(filesAfter.at(name) == bytes) << name << " changed";
  }

  // The cycle sends what the plan listed, no more and no less.
  const size_t from = Frames();
  const Cli cycle = Run("sync-now --wait --timeout 120");
  ASSERT_EQ(cycle.status, 0) << cycle.out;
  std::set<std::string> sentMod, sentDel;
  for (int i = 0; i < 50 && sentMod.size() + sentDel.size() < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    sentMod.clear();
    sentDel.clear();
    for (const auto& r : RecordsSince(from)) (r["operation"] == "del" ? sentDel : sentMod).insert(r["uuid"]);
  }
  EXPECT_EQ(sentDel, Uuids(plan["objects"], true));
  EXPECT_EQ(sentMod, Uuids(plan["objects"], false));
  EXPECT_EQ(SyncStatus()["last_cycle"]["sent"], json::parse(R"({"mod":2,"del":1})"));

  // Sent and acknowledged: the plan is empty again.
  ASSERT_TRUE(WaitAcknowledged(SeedObjects()));
  const Cli empty = Run("plan --detailed-exitcode");
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_EQ(empty.out, "Plan: 0 to add, 0 to update, 0 to delete\n");
  EXPECT_EQ(cloud_->Violations(), json::array());
}

TEST_F(PlanE2E, RefusedUnlessApprovedHeldByTheGuardAndAStoppedAgent) {
  StartApproved({.users = 40}, [&] {
    const Cli refused = Run("plan");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("device is not approved"), std::string::npos) << refused.out;
    EXPECT_EQ(Run("plan --detailed-exitcode").status, 1);
  });

  // 30 % of the users gone: the guard would hold them, and lists them still.
  const int many = SeedUsers() * 30 / 100;
  ASSERT_GT(many, 10);
  std::string dns;
  for (int n = 1; n <= many; ++n) dns += BulkDn(n) + "\n";
  Ldap("ldapdelete", dns);
  const json plan = Plan();
  EXPECT_EQ(plan["deletions_held"], true) << plan.dump();
  EXPECT_EQ(plan["changes"], json({{"add", 0}, {"update", 0}, {"delete", many}}));
  ASSERT_EQ(plan["objects"].size(), static_cast<size_t>(many));
  for (int n = 1; n <= many; ++n) EXPECT_EQ(plan["objects"][n - 1]["name"], BulkDn(n));  // by name
  // Held deletions are not sent: nothing would go.
  EXPECT_EQ(Run("plan --detailed-exitcode").status, 0);
  const Cli table = Run("plan");
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "Plan: 0 to add, 0 to update, " + std::to_string(many) +
                " to delete (held by the deletion guard; allow them with 'orvxiactl allow-deletions')");
  // With an allowance the cycle would send them (and the plan leaves it for
  // the cycle).
  ASSERT_EQ(Run("allow-deletions").status, 0);
  EXPECT_EQ(Plan()["deletions_held"], false);
  EXPECT_EQ(Run("plan --detailed-exitcode").status, 2);
  EXPECT_EQ(SyncStatus()["delete_guard"]["allow_once"], true);

  // The agent stopped: 1 for pipelines, 2 (unreachable) otherwise.
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(20s), 0);
  EXPECT_EQ(Run("plan --detailed-exitcode").status, 1);
  EXPECT_EQ(Run("plan").status, 2);
}

}  // namespace
}  // namespace orvxia
