// The directory's change feed with the real agent, a real slapd (with and
// without the sync provider), the cloud simulator over TLS and orvxiactl.
// The sync period is an hour, so a change that reaches the cloud within
// the test was brought by the feed, not by the period: every kind of
// change, a burst (few cycles), the directory restarted on its port and
// stopped for a while, a directory without the overlay, the feed turned
// off and on (also across a restart of the agent) and settings changed
// while it is live.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "support/agent_e2e.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReadAll;
using testing::Slapd;
using testing::SlapdOptions;
using Cli = testing::CliRun;

class FeedE2E : public testing::AgentE2ETest {
 protected:
  std::string DataFile(const std::string& name) const { return root_ + "/opt/Orvella/VexaIdentityLdapSync/" + name; }

  // A registered device, activated, bound as the read-only identity, with a sync
  // period of an hour; the first cycle has ended.
  void StartApproved(bool syncprov = true) {
    StartDirectoryAndCloud(SlapdOptions{.syncprov = syncprov}, testing::kProvisionedDeviceId, true);
    json cfg = json::parse(ReadAll(DataFile("config")));
    cfg["period"] = 3600;
    testing::WriteAll(DataFile("config"), cfg.dump(4));
    StartConnectedAgent();
    AcknowledgeAndActivate();
  }

  Cli Run(const std::string& args, const std::string& input = "") {
    return RunShell("printf '%s' '" + input + "' | " + CliCommand(args));
  }
  json Feed() {
    const Cli r = Run("status --json");
    try {
      return json::parse(r.out)["sync"]["change_feed"];
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.out;
      return json::object();
    }
  }
  // Waits (bounded) for the feed's state.
  bool WaitFeed(const std::string& state, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Feed().value("state", "") == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the feed is not " << state << ": " << Feed().dump();
    return false;
  }
  void Modify(const Slapd& s, const std::string& dn, const std::string& attr, const std::string& value) {
    LdapOn(s, "ldapmodify", "dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + value + "\n");
  }
  std::string Dn(const std::string& uid) const { return (*slapd_->User(uid))["dn"]; }
  std::string Uuid(const std::string& uid) const { return (*slapd_->User(uid))["entryUUID"]; }

  // A record received after frame `from` that `match` accepts.
  bool WaitRecord(const std::function<bool(const json&)>& match, size_t from, std::chrono::seconds limit = 20s) {
    return cloud_->WaitForMessage(
        "userAndGroupUpdate",
        [&](const json& d) {
          if (d.value("type", "") != "request") return false;
          for (const char* list : {"users", "groups"})
            if (d[list].is_array())
              for (const auto& rec : d[list])
                if (match(rec)) return true;
          return false;
        },
        limit, from);
  }
  // Cycles with records since frame `from` (each begins with "syncing").
  size_t CyclesSince(size_t from) const {
    size_t n = 0;
    for (const auto& f : cloud_->Frames("userAndGroupUpdate", from)) n += f["data"].value("status", "") == "syncing";
    return n;
  }

};

TEST_F(FeedE2E, EveryKindOfChangeAndABurstReachTheCloudWithoutThePeriod) {
  StartApproved();
  ASSERT_TRUE(WaitFeed("live"));
  const json live = Feed();
  EXPECT_EQ(live.value("reason", "x"), "");
  EXPECT_EQ(live.value("notifications", -1), 0);
  EXPECT_EQ(live.value("last_notification", "x"), "");
  const std::string base = slapd_->base();

  size_t from = Frames();
  Modify(*slapd_, Dn("alice"), "mail", "alice.feed@example.com");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "alice.feed@example.com"; }, from))
      << "modify";

  from = Frames();
  Modify(*slapd_, Dn("bob"), "userPassword", "Feed-Password-1");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("uuid", "") == Uuid("bob"); }, from)) << "password";

  from = Frames();
  const std::string newDn = "uid=feednew,ou=people," + base;
  LdapOn(*slapd_, "ldapadd",
       "dn: " + newDn +
           "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\ncn: Feed New\nsn: New\nuid: feednew\n"
           "uidNumber: 7001\ngidNumber: 7001\nhomeDirectory: /home/feednew\nmail: feednew@example.com\n");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "feednew@example.com"; }, from)) << "add";

  from = Frames();
  LdapOn(*slapd_, "ldapdelete", newDn + "\n");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("operation", "") == "del"; }, from)) << "delete";

  from = Frames();
  LdapOn(*slapd_, "ldapmodrdn", Dn("carol") + "\nuid=carol2\n");
  EXPECT_TRUE(WaitRecord(
      [&](const json& r) {
        return r.value("uuid", "") == Uuid("carol") && r.value("DN", "").find("uid=carol2,") != std::string::npos;
      },
      from))
      << "rename";

  // A burst: 40 modifies in one ldapmodify ask for a few cycles, not 40.
  from = Frames();
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    burst += "dn: " + Dn("alice") + "\nchangetype: modify\nreplace: description\ndescription: burst " +
             std::to_string(i) + "\n\n";
  }
  LdapOn(*slapd_, "ldapmodify", burst);
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("uuid", "") == Uuid("alice"); }, from));
  std::this_thread::sleep_for(4s);  // a cycle the burst still asks for
  const size_t cycles = CyclesSince(from);
  EXPECT_GE(cycles, 1u);
  EXPECT_LE(cycles, 3u);
  const json after = Feed();
  EXPECT_GE(after.value("notifications", 0), 45);
  EXPECT_NE(after.value("last_notification", ""), "");
  EXPECT_EQ(after.value("state", ""), "live");
}

TEST_F(FeedE2E, TheDirectoryRestartedAndStoppedForAWhile) {
  StartApproved();
  ASSERT_TRUE(WaitFeed("live"));
  // Restarted on the same port: the feed comes back and one cycle runs
  // for the changes of the gap.
  ASSERT_TRUE(slapd_->Stop());
  ASSERT_TRUE(WaitFeed("connecting"));
  ASSERT_TRUE(slapd_->Restart()) << slapd_->error();
  ASSERT_TRUE(WaitFeed("live", 40s));
  size_t from = Frames();
  Modify(*slapd_, Dn("alice"), "mail", "alice.back@example.com");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "alice.back@example.com"; }, from));

  // Stopped: the control socket still answers, the feed ends nothing.
  ASSERT_EQ(::kill(slapd_->pid(), SIGSTOP), 0);
  for (int i = 0; i < 3; ++i) {
    const Cli r = Run("status --json");
    EXPECT_EQ(r.status, 0) << r.out;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(::kill(slapd_->pid(), SIGCONT), 0);
  from = Frames();
  Modify(*slapd_, Dn("bob"), "mail", "bob.cont@example.com");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "bob.cont@example.com"; }, from, 40s));
}

TEST_F(FeedE2E, ADirectoryWithoutTheOverlay) {
  StartApproved(false);
  ASSERT_TRUE(WaitFeed("unavailable"));
  const json f = Feed();
  EXPECT_NE(f.value("reason", "").find("1.3.6.1.4.1.4203.1.9.1.1"), std::string::npos) << f.dump();
  EXPECT_NE(f.value("reason", "").find("overlay syncprov"), std::string::npos) << f.dump();
  // The period still schedules cycles; sync-now still syncs.
  const Cli status = Run("status --json");
  const json sync = json::parse(status.out)["sync"];
  EXPECT_GT(sync.value("next_cycle_in_seconds", -1), 0) << status.out;
  const size_t from = Frames();
  Modify(*slapd_, Dn("alice"), "mail", "alice.period@example.com");
  EXPECT_EQ(Run("sync-now --wait --timeout 60").status, 0);
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "alice.period@example.com"; }, from));
  // The check warns, with the reason.
  const Cli check = Run("check --json");
  const json checks = json::parse(check.out)["checks"];
  ASSERT_EQ(checks.size(), 11u);
  EXPECT_EQ(checks[10]["name"], "change-feed");
  EXPECT_EQ(checks[10]["state"], "warn");
  EXPECT_NE(checks[10]["detail"].get<std::string>().find("moduleload syncprov"), std::string::npos);
  // One warning for the fallback, not one per try.
  const std::string log = ReadAll(agent_->ServiceLog());
  size_t warnings = 0;
  for (size_t at = log.find("change feed unavailable"); at != std::string::npos;
       at = log.find("change feed unavailable", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

TEST_F(FeedE2E, TurnedOffAndOnAlsoAcrossARestartAndSettingsChangedWhileLive) {
  StartApproved();
  ASSERT_TRUE(WaitFeed("live"));
  EXPECT_EQ(Run("set-change-feed --off").status, 0);
  ASSERT_TRUE(WaitFeed("off"));
  EXPECT_NE(Feed().value("reason", "").find("turned off"), std::string::npos);
  EXPECT_EQ(json::parse(ReadAll(DataFile("change_feed"))), json::parse(R"({"enabled":false})"));
  EXPECT_EQ(Run("set-change-feed").status, 64);

  // Off across a restart of the agent, then on again.
  StopAgent();
  StartConnectedAgent();
  ASSERT_TRUE(WaitFeed("off"));
  EXPECT_EQ(Run("set-change-feed --on").status, 0);
  ASSERT_TRUE(WaitFeed("live"));
  size_t from = Frames();
  Modify(*slapd_, Dn("alice"), "mail", "alice.on@example.com");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "alice.on@example.com"; }, from));

  // New settings while live: the feed follows them to the other directory.
  Slapd other(SlapdOptions{.syncprov = true});
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string since = Feed().value("since", "");
  const Cli set = Run("set-ldap --host 127.0.0.1 --port " + other.port() + " --base-dn " + other.base() +
                          " --bind-dn " + other.readerDn() + " --password-stdin",
                      other.readerPassword() + "\n");
  ASSERT_EQ(set.status, 0) << set.out;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && (Feed().value("state", "") != "live" || Feed().value("since", "") == since))
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Feed().value("state", ""), "live");
  from = Frames();
  Modify(other, std::string((*other.User("dave"))["dn"]), "mail", "dave.other@example.com");
  EXPECT_TRUE(WaitRecord([&](const json& r) { return r.value("Mail", "") == "dave.other@example.com"; }, from));

  // Without settings: off.
  EXPECT_EQ(Run("reset-ldap").status, 0);
  ASSERT_TRUE(WaitFeed("off"));
  EXPECT_NE(Feed().value("reason", "").find("no directory settings"), std::string::npos) << Feed().dump();
}

}  // namespace
}  // namespace orvxia
