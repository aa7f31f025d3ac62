// Safeguards against directory mistakes, with the real agent, a real slapd,
// the cloud simulator over TLS and orvxiactl: the deletion guard (an ACL
// that hides every user, a mass deletion, a few deletions, the guard
// switched off), a read that met a referral, a user held back for a
// malformed hash, the sync status before and after cycles, sync-now, and
// directory settings saved while the agent runs, which the next cycle uses.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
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

const char kDeviceId[] = "5D5D5544-0042-3510-8051-B7C04F4E3332";

class GuardE2E : public testing::AgentE2ETest {
 protected:
  // A registered ("staged") device whose agent binds as `bindDn`, running
  // and connected; the cloud acknowledges every batch. Then activated: the
  // first cycle runs and its "up-to-date" has arrived.
  void StartApproved(SlapdOptions options, bool reader) {
    StartDirectoryAndCloud(options, kDeviceId, reader);
    StartConnectedAgent();
    ASSERT_TRUE(cloud_->SetAutoAck(true));
    if (beforeActivation_) beforeActivation_();
    ActivateAndWaitUpToDate();
  }

  Cli Run(const std::string& args) { return RunShell(CliCommand(args)); }
  // One cycle asked for with orvxiactl; its records as the cloud got them.
  std::vector<json> SyncNow(Cli* cli = nullptr) {
    const size_t from = Frames();
    const Cli r = Run("sync-now --wait --timeout 120");
    EXPECT_EQ(r.status, 0) << r.out;
    if (cli) *cli = r;
    // The cycle has ended: its batches are queued; let them arrive.
    std::this_thread::sleep_for(300ms);
    return RecordsSince(from);
  }
  static size_t Count(const std::vector<json>& records, const std::string& op) {
    size_t n = 0;
    for (const auto& r : records) n += r["operation"] == op ? 1 : 0;
    return n;
  }
  void DeleteBulkUsers(int from, int to) {
    std::string dns;
    for (int n = from; n <= to; ++n) {
      char uid[16];
      std::snprintf(uid, sizeof uid, "bulk%05d", n);
      dns += std::string("uid=") + uid + ",ou=users,ou=bulk," + slapd_->base() + "\n";
    }
    Ldap("ldapdelete", dns);
  }

  std::function<void()> beforeActivation_;
};

TEST_F(GuardE2E, SyncStatusSyncNowAndAUserHeldForABadHash) {
  // carol's stored value is malformed from the start.
  beforeActivation_ = [&] {
    // Before approval: no cycle yet, none scheduled, sync-now refused.
    json before = SyncStatus();
    // The age of the last success counts from the agent's start here.
    EXPECT_GE(before.value("last_success_age_seconds", -1), 0) << before.dump();
    before.erase("last_success_age_seconds");
    EXPECT_EQ(before["change_feed"].value("state", ""), "off") << before.dump();
    before.erase("change_feed");
    EXPECT_EQ(before, json::parse(R"({"cycle_running":false,"next_cycle_in_seconds":-1,"stored_objects":0,)"
                                  R"("unacknowledged":0,"last_cycle":null,"delete_guard":{"enabled":true,)"
                                  R"("percent":20,"minimum":10,"allow_once":false},"last_success":null,)"
                                  R"("sync_period_seconds":90})"));
    EXPECT_EQ(Run("sync-now").status, 1);
    Ldap("ldapmodify", "dn: " + std::string((*slapd_->User("carol"))["dn"]) +
                           "\nchangetype: modify\nreplace: userPassword\nuserPassword: {SMD5}%%%not-base64\n");
  };
  StartApproved({}, false);
  const std::string carolUuid = (*slapd_->User("carol"))["entryUUID"];
  const int objects = SeedObjects();

  // The first cycle: everyone but carol, all acknowledged.
  ASSERT_TRUE(WaitAcknowledged(objects - 1));
  json s = SyncStatus();
  const json last = s["last_cycle"];
  ASSERT_TRUE(last.is_object()) << s.dump();
  EXPECT_EQ(last["result"], "ok");
  EXPECT_EQ(last["error"], "");
  EXPECT_EQ(last["held_users"], json::array({"carol"}));
  EXPECT_EQ(last["held_user_count"], 1);
  EXPECT_EQ(last["held_deletions"], 0);
  EXPECT_EQ(last["read"]["users"].get<int>() + last["read"]["groups"].get<int>(), objects);
  EXPECT_GT(last["read"]["ous"].get<int>(), 0);
  EXPECT_EQ(last["sent"], json::parse(R"({"mod":)" + std::to_string(objects - 1) + R"(,"del":0})"));
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(last["started"].get<std::string>(), utc)) << last.dump();
  EXPECT_LE(last["started"].get<std::string>(), last["ended"].get<std::string>());
  EXPECT_FALSE(s["cycle_running"].get<bool>());
  EXPECT_GT(s["next_cycle_in_seconds"].get<int>(), 0);
  EXPECT_LE(s["next_cycle_in_seconds"].get<int>(), 90);
  for (const auto& f : cloud_->Frames("userAndGroupUpdate")) {
    const json& d = f["data"];
    for (const char* list : {"users", "groups"}) {
      if (!d[list].is_array()) continue;
      for (const auto& r : d[list]) EXPECT_NE(r["uuid"], carolUuid);
    }
  }
  // Named in the log with the reason, never with the stored value.
  EXPECT_TRUE(agent_->WaitForText(agent_->ServiceLog(),
                                  "user(carol) held back: parse ldap hash password failed: invalid password format",
                                  5s));
  EXPECT_EQ(ReadAll(agent_->ServiceLog()).find("not-base64"), std::string::npos);
  const Cli human = Run("status");
  EXPECT_NE(human.out.find("\n  Held users:        carol (see the agent's log for the reasons)\n"), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("Unacknowledged:      0 of " + std::to_string(objects - 1) + " stored objects\n"),
            std::string::npos)
      << human.out;

  // Fixed: sync-now runs a cycle at once (the period is 90 s) and carol goes.
  Ldap("ldapmodify", "dn: " + std::string((*slapd_->User("carol"))["dn"]) +
                         "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                         std::string((*slapd_->User("carol"))["userPassword"]) + "\n");
  Cli cli;
  const auto records = SyncNow(&cli);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["uuid"], carolUuid);
  EXPECT_TRUE(std::regex_search(cli.out, std::regex("^Last sync:           \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                    "UTC, took \\d+s, ok\n  Read: .*\n  Sent:              1 "
                                                    "changed, 0 deleted\n$")))
      << cli.out;
  ASSERT_TRUE(WaitAcknowledged(objects));
  s = SyncStatus();
  EXPECT_EQ(s["last_cycle"]["held_users"], json::array());
  EXPECT_GE(s["last_cycle"]["started"].get<std::string>(), last["ended"].get<std::string>());
  ASSERT_TRUE(cloud_->WaitForChecks(30s));
  EXPECT_EQ(cloud_->Verdict(carolUuid).value("srp", ""), "ok") << cloud_->Verdict(carolUuid).dump();
  EXPECT_EQ(cloud_->Violations(), json::array());
}

TEST_F(GuardE2E, AnACLThatHidesEveryUserHoldsTheDeletions) {
  StartApproved({}, true);  // the agent binds as the reader, whom an ACL can blind
  const int objects = SeedObjects();
  const int users = SeedUsers();
  ASSERT_TRUE(WaitAcknowledged(objects));

  // An ACL change hides every user from the bind identity.
  const std::string conf = slapd_->dir() + "/slapd.conf";
  std::string text = ReadAll(conf);
  const std::string anchor = "access to attrs=userPassword,sambaNTPassword";
  ASSERT_NE(text.find(anchor), std::string::npos);
  text.insert(text.find(anchor), "access to filter=(objectClass=posixAccount)\n    by dn.exact=\"" +
                                     slapd_->readerDn() + "\" none\n    by * break\n");
  const std::string fixture = "/usr/bin/python3 -B " + testing::SlapdFixtureScript();
  int status = 0;
  testing::Capture(fixture + " stop --dir " + slapd_->dir() + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  testing::WriteAll(conf, text);
  const std::string out = testing::Capture(fixture + " start --reuse --dir " + slapd_->dir() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;

  auto records = SyncNow();
  EXPECT_EQ(Count(records, "del"), 0u);  // nothing deleted in the cloud
  json s = SyncStatus();
  EXPECT_EQ(s["last_cycle"]["held_deletions"], users) << s.dump();
  EXPECT_EQ(s["last_cycle"]["read"]["users"], 0);
  EXPECT_EQ(s["stored_objects"], objects);  // the rows stay
  EXPECT_TRUE(agent_->WaitForText(agent_->ServiceLog(),
                                  "deletions held: " + std::to_string(users) + " of " + std::to_string(objects) +
                                      " stored objects would be deleted; allow them with 'orvxiactl allow-deletions'",
                                  5s));
  const Cli human = Run("status");
  EXPECT_NE(human.out.find("\n  Held deletions:    " + std::to_string(users) +
                           " (allow them with 'orvxiactl allow-deletions')\n"),
            std::string::npos)
      << human.out;
  // Held again in the next cycle: the deletions are computed afresh.
  records = SyncNow();
  EXPECT_EQ(Count(records, "del"), 0u);
  EXPECT_EQ(SyncStatus()["last_cycle"]["held_deletions"], users);

  // Allowed: the next cycle sends them all, once.
  ASSERT_EQ(Run("allow-deletions").status, 0);
  EXPECT_EQ(SyncStatus()["delete_guard"]["allow_once"], true);
  records = SyncNow();
  EXPECT_EQ(Count(records, "del"), static_cast<size_t>(users));
  s = SyncStatus();
  EXPECT_EQ(s["last_cycle"]["held_deletions"], 0);
  EXPECT_EQ(s["last_cycle"]["sent"]["del"], users);
  EXPECT_EQ(s["delete_guard"]["allow_once"], false);
  ASSERT_TRUE(WaitAcknowledged(objects - users));
  EXPECT_EQ(cloud_->Violations(), json::array());
}

TEST_F(GuardE2E, AFewDeletionsGoAMassDeletionIsHeldUnlessTheGuardIsOff) {
  StartApproved({.users = 40}, false);
  const int objects = SeedObjects();  // the seed lists the generated users too
  ASSERT_TRUE(WaitAcknowledged(objects));

  // A few: sent.
  DeleteBulkUsers(1, 3);
  auto records = SyncNow();
  EXPECT_EQ(Count(records, "del"), 3u);
  ASSERT_TRUE(WaitAcknowledged(objects - 3));

  // 30 % of the users: held.
  const int users = SeedUsers() - 3;
  const int many = users * 30 / 100;
  ASSERT_GT(many, 10);
  DeleteBulkUsers(4, 3 + many);
  records = SyncNow();
  EXPECT_EQ(Count(records, "del"), 0u);
  EXPECT_EQ(SyncStatus()["last_cycle"]["held_deletions"], many);

  // The guard off: sent.
  const Cli off = Run("set-delete-guard --off");
  ASSERT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Deletion guard:      off (every deletion is sent)\n");
  EXPECT_NE(ReadAll(utils::GetDataFolder("delete_guard")).find("\"enabled\": false"), std::string::npos);
  records = SyncNow();
  EXPECT_EQ(Count(records, "del"), static_cast<size_t>(many));
  EXPECT_EQ(SyncStatus()["last_cycle"]["held_deletions"], 0);
  ASSERT_TRUE(WaitAcknowledged(objects - 3 - many));
  EXPECT_EQ(cloud_->Violations(), json::array());
}

// A subtree delegated to another server (a referral in its place) is not
// read, and nothing behind it is deleted in the cloud, however few: the
// cycle sends the rest, says why in the log and in the status, every cycle.
TEST_F(GuardE2E, AReferralInTheTreeHoldsEveryDeletion) {
  StartApproved({}, false);
  const int objects = SeedObjects();
  ASSERT_TRUE(WaitAcknowledged(objects));
  const std::string sales = "ou=sales,ou=people," + slapd_->base();
  Ldap("ldapdelete -r", sales + "\n");
  Ldap("ldapadd -M", "dn: " + sales + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: sales\nref: " +
                         "ldap://127.0.0.1:9/" + sales + "\n");
  const std::string warning = "directory read incomplete: 1 referral(s) not followed (ldap://127.0.0.1:9/" + sales +
                              "??sub): deletions held";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto records = SyncNow();
    EXPECT_EQ(Count(records, "del"), 0u);
    const json last = SyncStatus()["last_cycle"];
    EXPECT_EQ(last["result"], "ok") << last.dump();
    EXPECT_EQ(last["held_deletions"], 3) << last.dump();  // carol, dave and Admin
    EXPECT_EQ(last["sent"]["del"], 0);
  }
  const std::string log = ReadAll(agent_->ServiceLog());
  size_t warnings = 0;
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u);  // one per cycle
  EXPECT_EQ(SyncStatus()["stored_objects"], objects);
  EXPECT_EQ(cloud_->Violations(), json::array());
}

// Settings saved with set-ldap count from the next cycle on, and after
// reset-ldap no cycle reads the directory: a rotated bind password, a new
// base DN, then no settings at all.
TEST_F(GuardE2E, EachCycleUsesTheSettingsSavedWhenItStarts) {
  StartApproved({.users = 5}, true);  // the agent binds as the reader
  ASSERT_TRUE(WaitAcknowledged(SeedObjects()));
  auto setLdap = [&](const std::string& base, const std::string& password) {
    Cli r;
    r.out = testing::Capture("printf '%s' '" + password + "' | ORVXIA_ROOT='" + root_ + "' " CLI_BIN
                             " set-ldap --password-stdin --host " + slapd_->host() + " --port " + slapd_->port() +
                             " --base-dn '" + base + "' --bind-dn '" + slapd_->readerDn() + "' 2>&1",
                             &r.status);
    return r;
  };
  auto lastCycle = [&] { return SyncStatus()["last_cycle"]; };
  auto invalidLdapInfo = [&](size_t from) {
    for (const auto& f : cloud_->Frames("userAndGroupUpdate", from)) {
      if (f["data"].value("status", "") == "invalid-ldap-info") return true;
    }
    return false;
  };

  // The bind password rotated in the directory: the old one is refused
  // from now on, and the new one is saved.
  const std::string rotated = "Rotated-secret-2";
  Ldap("ldapmodify", "dn: " + slapd_->readerDn() + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                         rotated + "\n");
  {
    const Cli refused = setLdap(slapd_->base(), slapd_->readerPassword());  // the old one: refused, nothing saved
    ASSERT_NE(refused.status, 0) << refused.out;
    const Cli saved = setLdap(slapd_->base(), rotated);
    ASSERT_EQ(saved.status, 0) << saved.out;
  }
  size_t from = cloud_->summary().value("frames", size_t{0});
  Cli r = Run("sync-now --wait --timeout 120");
  EXPECT_EQ(r.status, 0) << r.out;
  json last = lastCycle();
  EXPECT_EQ(last["result"], "ok") << last.dump();
  EXPECT_EQ(last["read"]["users"].get<int>() + last["read"]["groups"].get<int>(), SeedObjects()) << last.dump();
  EXPECT_FALSE(invalidLdapInfo(from));

  // A narrower base DN: the next cycle reads only below it.
  const std::string bulk = "ou=bulk," + slapd_->base();
  int bulkUsers = 0;
  for (const auto& u : slapd_->seed()["users"]) {
    const std::string dn = u["dn"];
    bulkUsers += dn.size() > bulk.size() && dn.compare(dn.size() - bulk.size(), bulk.size(), bulk) == 0;
  }
  ASSERT_EQ(bulkUsers, 5);
  ASSERT_EQ(setLdap(bulk, rotated).status, 0);
  r = Run("sync-now --wait --timeout 120");
  last = lastCycle();
  EXPECT_EQ(last["read"]["users"], bulkUsers) << last.dump();
  EXPECT_EQ(last["read"]["groups"], 0) << last.dump();
  EXPECT_GT(last["held_deletions"].get<int>(), 0) << last.dump();  // the rest would be deleted: held

  // No settings: the cycle reads nothing and says why.
  ASSERT_EQ(Run("reset-ldap").status, 0);
  from = cloud_->summary().value("frames", size_t{0});
  r = Run("sync-now --wait --timeout 120");
  EXPECT_EQ(r.status, 1) << r.out;
  last = lastCycle();
  EXPECT_EQ(last["result"], "error") << last.dump();
  EXPECT_EQ(last["error"].get<std::string>().rfind("load config failed: failed to read config file: ", 0), 0u)
      << last.dump();
  EXPECT_EQ(last["read"], json::parse(R"({"ous":0,"users":0,"groups":0})")) << last.dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud_->Frames("userAndGroupUpdate", from), json::array());
  EXPECT_EQ(cloud_->Violations(), json::array());
}

}  // namespace
}  // namespace orvxia
