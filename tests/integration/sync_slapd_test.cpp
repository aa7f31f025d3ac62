// Sync cycles against a real slapd, recording what the conversation sends.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <thread>

#include "base/json.h"
#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "sync/password_work.h"
#include "sync/cycle.h"
#include "sqlite/sqlite.h"
#include "srp/srp.h"
#include "support/memory_connection.h"
#include "support/sandbox.h"
#include "support/slapd.h"
#include "support/tenant_keys.h"
#include "utils/files.h"
#include "ldap/config.h"
#include "sync/delete_guard.h"
#include "logger/logger.h"
#include "utils/service_abort.h"
#include "utils/flag_watcher.h"
#include "utils/device_status.h"
#include "utils/paths.h"
#include "websocket/conversation.h"
#include "websocket/cycle_deps.h"
#include "sync/log.h"
#include "sync/scheduler.h"

namespace orvxia::websocket {
namespace {

using namespace ::orvxia::sync;

using namespace std::chrono_literals;
using orvxia::testing::MemoryConnection;
using orvxia::testing::Slapd;
using orvxia::testing::SlapdOptions;

// Non-built-in users and groups of the default seed, from the fixture itself.
int DefaultSeedObjects() {
  int status = 0;
  const std::string cmd = "cd " ORVXIA_SOURCE_DIR "/tests/fixtures/slapd && /usr/bin/python3 -B -c \"import slapd_fixture as f; "
                          "s = f.build_seed(); print(sum(not u.builtin for u in s.users) + sum(not g.builtin for g in s.groups))\"";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  if (p) {
    (void)!fgets(buf, sizeof buf, p);
    status = pclose(p);
  }
  return status == 0 ? std::atoi(buf) : -1;
}

struct Sent {
  std::vector<std::string> statuses;               // in order
  std::vector<size_t> batchSizes;                  // records per batch, in order
  std::vector<Json> users, groups;                 // every record sent
  size_t frames = 0;
};

class SyncCycle : public ::testing::Test {
 protected:
  void Start(SlapdOptions options, const std::string& baseOverride = "") {
    orvxia::testing::SandboxRoot();
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    // Each test starts from an empty store and name maps.
    ASSERT_FALSE(sqlite::RemoveSqliteDB());
    ldap::DnGuidMaps().Clear();
    ASSERT_FALSE(utils::RemoveAll(utils::GetDataFolder(sync::kDeleteGuardFile)));  // the guard's defaults
    slapd_ = std::make_unique<Slapd>(options);
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
    orvxia::testing::ProvisionTenantKeys();
    UseInstance(slapd_->adminPassword(), baseOverride);
    conn_ = std::make_shared<MemoryConnection>();
    Conversation().Reset();
    Conversation().SetConn(conn_);
    runner_ = std::thread([] { Conversation().Run(); });
  }
  void UseInstance(const std::string& password, const std::string& baseOverride = "") {
    ldap::Config cfg;
    cfg.Remote = {slapd_->host(), baseOverride.empty() ? slapd_->base() : baseOverride, slapd_->adminDn(), password,
                  slapd_->port()};
    ASSERT_FALSE(ldap::SetInstance(cfg));
  }
  // The cycles' dependencies: the process's, with the options a test sets.
  sync::CycleDeps deps_ = ProcessCycleDeps();

  void TearDown() override {
    if (runner_.joinable()) {
      Conversation().Close();
      runner_.join();
    }
  }

  // Runs one cycle and returns what reached the connection.
  Sent Cycle(Error* result = nullptr) {
    const size_t before = conn_->Written().size();
    AgentSyncService service(ldap::GetInstance(), deps_);
    Error err = service.SyncData();
    if (result) *result = err;
    service.WaitConsumer();
    // Everything queued is written soon after; wait until the frames settle.
    size_t n = 0;
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(20ms);
      const size_t now = conn_->Written().size();
      quiet = now == n ? quiet + 1 : 0;
      n = now;
    }
    Sent sent;
    const auto frames = conn_->Written();
    for (size_t i = before; i < frames.size(); ++i) {
      ++sent.frames;
      const Json env = Json::parse(frames[i]);
      EXPECT_EQ(env["channel"], "userAndGroupUpdate");
      const Json& data = env["data"];
      if (data["type"] == "status") {
        EXPECT_TRUE(data["users"].is_null());
        EXPECT_TRUE(data["groups"].is_null());
        sent.statuses.push_back(data["status"]);
        continue;
      }
      EXPECT_EQ(data["type"], "request");
      EXPECT_EQ(data["status"], "");
      size_t size = 0;
      for (const char* list : {"users", "groups"}) {
        if (data[list].is_null()) continue;
        for (const auto& r : data[list]) (std::string(list) == "users" ? sent.users : sent.groups).push_back(r);
        size += data[list].size();
      }
      sent.batchSizes.push_back(size);
    }
    return sent;
  }

  // The cloud's acknowledgement of every record sent.
  void AckAll(const Sent& sent) {
    auto store = sqlite::GetInstance();
    for (const auto* list : {&sent.users, &sent.groups}) {
      for (const auto& r : *list) {
        if (r["operation"] == "del") {
          ASSERT_FALSE(store->DeleteUser(r["uuid"]));
        } else {
          ASSERT_FALSE(store->UpdateServerEntryCSN(r["uuid"], r["entryCSN"]));
        }
      }
    }
  }

  const Json* FindRecord(const std::vector<Json>& list, const std::string& uuid) {
    for (const auto& r : list)
      if (r["uuid"] == uuid) return &r;
    return nullptr;
  }

  std::string Modify(const std::string& ldif) {
    int status = 0;
    const std::string out = slapd_->Run("printf '%s' '" + ldif +
                                            "' | ldapmodify -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  std::unique_ptr<Slapd> slapd_;
  std::shared_ptr<MemoryConnection> conn_;
  std::thread runner_;
};

const std::vector<std::string> kKeys = {
    "operation", "uuid", "uSNchanged", "Description", "memberOf", "entryCSN", "DN", "FullName", "Username",
    "AccountStatus", "EmployeeNumber", "EmployeeType", "FAX", "DisplayName", "FirstName", "LastName", "HomePhone",
    "Address", "Office", "Mail", "SecondaryMail", "Mobile", "Department", "WorkPhone", "Title", "Birthday",
    "SRPSalt", "SRPVerifier", "HashType", "HashMeta", "SambaSID", "AESKey", "NTPassword", "activateMethod",
    "Groupname", "member"};

std::vector<std::string> KeysOf(const Json& r) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  return keys;
}

TEST_F(SyncCycle, SendsChangesUntilAcknowledged) {
  Start({});
  const int objects = DefaultSeedObjects();
  ASSERT_GT(objects, 0);

  // First cycle: everything, as "mod".
  Sent first = Cycle();
  EXPECT_EQ(first.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));
  EXPECT_EQ(first.users.size() + first.groups.size(), static_cast<size_t>(objects));
  for (const auto& r : first.users) {
    EXPECT_EQ(KeysOf(r), kKeys);
    EXPECT_EQ(r["operation"], "mod");
    EXPECT_TRUE(r["member"].is_null());
    for (const char* never : {"FullName", "FirstName", "Office", "SecondaryMail", "WorkPhone", "SambaSID",
                              "activateMethod", "uSNchanged", "Groupname"}) {
      EXPECT_EQ(r[never], "") << never;
    }
  }
  for (const auto& r : first.groups) {
    EXPECT_EQ(KeysOf(r), kKeys);
    for (const auto& [k, v] : r.items()) {
      static const std::set<std::string> allowed = {"operation", "uuid", "Description", "memberOf",
                                                    "entryCSN", "DN", "Groupname", "member"};
      if (!allowed.count(k)) {
        EXPECT_EQ(v, "") << k;
      }
    }
  }
  // Memberships travel as UUIDs; a user without mail gets one made from the base DN.
  const auto* alice = FindRecord(first.users, (*slapd_->User("alice"))["entryUUID"]);
  ASSERT_TRUE(alice);
  EXPECT_EQ((*alice)["memberOf"], Json::array({(*slapd_->Group("developers"))["entryUUID"]}));
  EXPECT_EQ((*alice)["Mail"], "alice@example.com");
  EXPECT_FALSE((*alice)["SRPVerifier"].get<std::string>().empty());
  const auto* carol = FindRecord(first.users, (*slapd_->User("carol"))["entryUUID"]);
  ASSERT_TRUE(carol);
  EXPECT_EQ((*carol)["Mail"], "carol@example.com");

  // Without acknowledgements the same objects go again.
  Sent again = Cycle();
  EXPECT_EQ(again.users.size() + again.groups.size(), static_cast<size_t>(objects));

  // Acknowledged: nothing at all, not even a status.
  AckAll(again);
  EXPECT_EQ(Cycle().frames, 0u);

  // A changed entry goes again, alone.
  const std::string aliceDn = (*slapd_->User("alice"))["dn"];
  Modify("dn: " + aliceDn + "\nchangetype: modify\nreplace: title\ntitle: Lead\n");
  Sent changed = Cycle();
  ASSERT_EQ(changed.users.size(), 1u);
  EXPECT_TRUE(changed.groups.empty());
  EXPECT_EQ(changed.users[0]["Title"], "Lead");
  AckAll(changed);

  // A deleted entry goes as "del" with only operation and uuid, until acknowledged.
  const std::string daveDn = (*slapd_->User("dave"))["dn"];
  int status = 0;
  slapd_->Run("ldapdelete -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" '" + daveDn + "'", &status);
  ASSERT_EQ(status, 0);
  for (int round = 0; round < 2; ++round) {
    Sent del = Cycle();
    ASSERT_EQ(del.users.size(), 1u) << round;
    const Json& r = del.users[0];
    EXPECT_EQ(KeysOf(r), kKeys);
    for (const auto& [k, v] : r.items()) {
      if (k == "operation") EXPECT_EQ(v, "del");
      else if (k == "uuid") EXPECT_EQ(v, (*slapd_->User("dave"))["entryUUID"]);
      else if (k == "memberOf" || k == "member") EXPECT_TRUE(v.is_null()) << k;
      else EXPECT_EQ(v, "") << k;
    }
    // The group that held dave changed (memberOf maintenance), so it may go too.
    if (round == 1) AckAll(del);
    else AckAll(Sent{{}, {}, {}, del.groups, 0});
  }
  EXPECT_EQ(Cycle().frames, 0u);
}

TEST_F(SyncCycle, OverLdapsAndStartTls) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the agent
  Start({.tls = true});
  const size_t objects = static_cast<size_t>(DefaultSeedObjects());
  struct Case {
    const char* tls;
    std::string port;
  } cases[] = {{"ldaps", slapd_->ldapsPort()}, {"starttls", slapd_->port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    ASSERT_FALSE(sqlite::RemoveSqliteDB());  // a first sync each time
    ldap::DnGuidMaps().Clear();
    ASSERT_FALSE(ldap::CreateConfig(slapd_->host(), slapd_->base(), slapd_->adminDn(), slapd_->adminPassword(),
                                    c.port, c.tls, slapd_->caFile()));
    ldap::Config cfg;
    ASSERT_FALSE(ldap::LoadConfig(&cfg));
    ASSERT_FALSE(ldap::SetInstance(cfg));
    Sent first = Cycle();
    EXPECT_EQ(first.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));
    EXPECT_EQ(first.users.size() + first.groups.size(), objects);
    AckAll(first);
    EXPECT_EQ(Cycle().frames, 0u);  // acknowledged: nothing more
    // A change goes again, alone.
    Modify("dn: " + std::string((*slapd_->User("alice"))["dn"]) + "\nchangetype: modify\nreplace: title\ntitle: " +
           c.tls + "\n");
    Sent changed = Cycle();
    ASSERT_EQ(changed.users.size(), 1u);
    EXPECT_EQ(changed.users[0]["Title"], c.tls);
    AckAll(changed);
  }
  // A certificate the cycle cannot verify ends it with the reason; nothing is sent.
  ldap::Config cfg;
  cfg.Remote = {"127.0.0.1", slapd_->base(), slapd_->adminDn(), slapd_->adminPassword(), slapd_->ldapsPort(), "ldaps",
                ""};
  ASSERT_FALSE(ldap::SetInstance(cfg));
  Error err;
  Sent refused = Cycle(&err);
  EXPECT_EQ(refused.frames, 0u);
  EXPECT_NE(err.text().find("get connection failed: directory TLS: certificate verify failed: "), std::string::npos)
      << err.text();
}

TEST_F(SyncCycle, ASettingsFileFromBeforeTlsLoadsAndSyncs) {
  Start({});
  // Written by an agent that knew no TLS: no "tls" and no "cafile".
  orvxia::testing::WriteAll(utils::GetDataFolder("config"),
                            "{\n    \"remote\": {\n        \"host\": \"" + slapd_->host() +
                                "\",\n        \"basedn\": \"" + slapd_->base() + "\",\n        \"binddn\": \"" +
                                slapd_->adminDn() + "\",\n        \"password\": \"" + slapd_->adminPassword() +
                                "\",\n        \"port\": \"" + slapd_->port() +
                                "\"\n    },\n    \"period\": 90,\n    \"IsLoaded\": false\n}");
  const std::string before = orvxia::testing::ReadAll(utils::GetDataFolder("config"));
  ldap::Config cfg;
  ASSERT_FALSE(ldap::LoadConfig(&cfg));
  ASSERT_FALSE(ldap::SetInstance(cfg));
  EXPECT_EQ(ldap::GetInstance()->Tls, ldap::TlsMode::None);
  Sent first = Cycle();
  EXPECT_EQ(first.users.size() + first.groups.size(), static_cast<size_t>(DefaultSeedObjects()));
  // Written again, the same settings give the same bytes.
  ASSERT_FALSE(ldap::CreateConfig(cfg.Remote.Host, cfg.Remote.BaseDN, cfg.Remote.BindDN, cfg.Remote.Password,
                                  cfg.Remote.Port, cfg.Remote.Tls, cfg.Remote.CaFile));
  EXPECT_EQ(orvxia::testing::ReadAll(utils::GetDataFolder("config")), before);
}

TEST_F(SyncCycle, AStoppedDirectoryEndsTheCycleAndTheNextOneSyncs) {
  Start({});
  ldap::SetDirectoryTimeLimit(2s);
  Error err;
  Sent stalled;
  {
    ASSERT_EQ(::kill(slapd_->pid(), SIGSTOP), 0);
    for (int i = 0; i < 500; ++i) {  // SIGSTOP takes effect asynchronously
      if (orvxia::testing::ReadAll("/proc/" + std::to_string(slapd_->pid()) + "/status").find("State:\tT") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    stalled = Cycle(&err);
    ::kill(slapd_->pid(), SIGCONT);
  }
  ldap::SetDirectoryTimeLimit(std::chrono::minutes(2));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ldap::ErrDirectoryTimeout)) << err.text();
  // Not reported as wrong settings: nothing reached the cloud.
  EXPECT_EQ(stalled.frames, 0u);
  Sent next = Cycle();
  EXPECT_EQ(next.users.size() + next.groups.size(), static_cast<size_t>(DefaultSeedObjects()));
}

TEST_F(SyncCycle, BatchesOfAHundred) {
  const int base = DefaultSeedObjects();
  ASSERT_GT(base, 0);
  Start({.users = 250 - base});
  Sent sent = Cycle();
  EXPECT_EQ(sent.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));
  EXPECT_EQ(sent.batchSizes, (std::vector<size_t>{100, 100, 50}));
  // Statuses frame the batches.
  const auto frames = conn_->Written();
  EXPECT_NE(frames.front().find("\"syncing\""), std::string::npos);
  EXPECT_NE(frames.back().find("\"up-to-date\""), std::string::npos);
}

TEST_F(SyncCycle, ObjectLimit) {
  Start({});
  const int objects = DefaultSeedObjects();
  std::vector<sqlite::LocalEntryCSN> rows;
  for (int i = 0; i < 20000 - objects; ++i) rows.push_back({"user", "gone-" + std::to_string(i), "", "", "1"});
  ASSERT_FALSE(sqlite::GetInstance()->UpdateLocalEntryCSNs(rows));
  // Exactly 20000 stored objects still sync (the fake rows go as deletions).
  Sent atLimit = Cycle();
  EXPECT_EQ(atLimit.statuses.front(), "syncing");
  // Nearly every stored object would go: the deletion guard holds them.
  for (const auto& r : atLimit.users) EXPECT_EQ(r["operation"], "mod");
  EXPECT_EQ(atLimit.users.size() + atLimit.groups.size(), static_cast<size_t>(objects));
  EXPECT_EQ(GlobalSyncState().Get().last->heldDeletions, 20000 - objects);
  ASSERT_FALSE(sqlite::GetInstance()->UpdateLocalEntryCSN("user", "one-more", "", "", "1"));
  Sent over = Cycle();
  EXPECT_EQ(over.statuses, std::vector<std::string>{"exceed-max-sum-limit"});
  EXPECT_TRUE(over.batchSizes.empty());
  EXPECT_EQ(GlobalSyncState().Get().last->result, "over-limit");
  EXPECT_EQ(GlobalSyncState().Get().last->error, "the number of objects(20001) exceeds the limitation(20000)");
}

TEST_F(SyncCycle, DirectoryProblems) {
  Start({});
  UseInstance("wrong password");
  Sent refused = Cycle();
  EXPECT_EQ(refused.statuses, std::vector<std::string>{"invalid-ldap-info"});
  EXPECT_TRUE(refused.batchSizes.empty());

  EXPECT_EQ(GlobalSyncState().Get().last->result, "error");
}

// A user whose stored values cannot be imported is held back: the others
// sync, it is neither sent nor deleted, its store row stays as it was, and
// it goes once its value is fixed. Failures that are not about one user
// still end the whole cycle.
TEST_F(SyncCycle, OneBadUserIsHeldBack) {
  Start({});
  const int objects = DefaultSeedObjects();
  const std::string erinUuid = (*slapd_->User("erin"))["entryUUID"];
  const std::string erinDn = (*slapd_->User("erin"))["dn"];
  const std::string bad = "{CRYPT}abJnggxhB/yJU";  // the old DES form: no "$"
  Modify("dn: " + erinDn + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + bad + "\n");

  Error err;
  Sent first = Cycle(&err);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(first.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));
  EXPECT_EQ(first.users.size() + first.groups.size(), static_cast<size_t>(objects - 1));
  EXPECT_FALSE(FindRecord(first.users, erinUuid));
  for (const auto& r : first.users) EXPECT_EQ(r["operation"], "mod");
  // erin stays a member of its group.
  const auto* staff = FindRecord(first.groups, (*slapd_->Group("staff"))["entryUUID"]);
  ASSERT_TRUE(staff);
  EXPECT_NE(std::find((*staff)["member"].begin(), (*staff)["member"].end(), Json(erinUuid)), (*staff)["member"].end());
  auto report = GlobalSyncState().Get().last;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->result, "ok");
  EXPECT_EQ(report->heldUsers, std::vector<std::string>{"erin"});
  EXPECT_EQ(report->read.users + report->read.groups, objects);
  EXPECT_EQ(report->sentMod, objects - 1);
  auto rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->count(erinUuid));  // never stored
  AckAll(first);

  // Fixed: erin goes, alone.
  Modify("dn: " + erinDn + "\nchangetype: modify\nreplace: userPassword\nuserPassword: {SHA}abc=\n");
  Sent fixed = Cycle();
  ASSERT_EQ(fixed.users.size(), 1u);
  EXPECT_EQ(fixed.users[0]["uuid"], erinUuid);
  EXPECT_TRUE(GlobalSyncState().Get().last->heldUsers.empty());
  AckAll(fixed);

  // Broken again once stored: not sent, not deleted, its row unchanged.
  rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
  const sqlite::DbObject before = rows->at(erinUuid);
  Modify("dn: " + erinDn + "\nchangetype: modify\nreplace: userPassword\nuserPassword: {SSHA}not*base64\n");
  Sent held = Cycle();
  EXPECT_EQ(held.frames, 0u);  // nothing else changed
  EXPECT_EQ(GlobalSyncState().Get().last->heldUsers, std::vector<std::string>{"erin"});
  // The unchanged users are read (and not deleted) though nothing of them is sent.
  EXPECT_EQ(GlobalSyncState().Get().last->read.users + GlobalSyncState().Get().last->read.groups, objects);
  EXPECT_EQ(GlobalSyncState().Get().last->sentDel, 0);
  rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
  EXPECT_EQ(rows->at(erinUuid), before);

  // A key file the cycle needs is gone: that is no one user's fault, the
  // whole cycle fails and nothing is sent.
  const std::string pub = utils::GetDataFolder("rsa_pub.key");
  const std::string saved = orvxia::testing::ReadAll(pub);
  ASSERT_FALSE(utils::RemoveAll(pub));
  Modify("dn: " + std::string((*slapd_->User("alice"))["dn"]) + "\nchangetype: modify\nreplace: title\ntitle: Chief\n");
  Sent failed = Cycle(&err);
  EXPECT_TRUE(err);
  EXPECT_EQ(failed.frames, 0u);
  EXPECT_EQ(GlobalSyncState().Get().last->result, "error");
  EXPECT_EQ(GlobalSyncState().Get().last->error, err.text());
  ASSERT_FALSE(utils::WriteFile(pub, saved, 0600));
}

// The password work begun while the directory is read reaches the user it
// was made for, whoever finishes first: every verifier is the one the
// independent cross-check makes of that user's uuid, password hash and
// salt. Everything else in the records and the store is what a cycle that
// leaves the work to after the read sends and writes.
TEST_F(SyncCycle, PasswordWorkBegunDuringTheReadGoesToItsOwnUser) {
  Start({.users = 300});
  struct Outcome {
    std::map<std::string, Json> users;  // by uuid, without the values made of fresh random bytes
    std::vector<Json> groups;
    std::unordered_map<std::string, sqlite::DbObject> rows;
  };
  std::vector<Outcome> outcomes;
  for (bool warmup : {true, false}) {
    SCOPED_TRACE(warmup ? "begun during the read" : "after the read");
    deps_.options.passwordWarmup = warmup;
    ASSERT_FALSE(sqlite::RemoveSqliteDB());
    ldap::DnGuidMaps().Clear();
    Error err;
    Sent sent = Cycle(&err);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(sent.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));

    std::string lines;
    std::vector<std::pair<std::string, std::string>> verifiers;  // uuid, as sent
    for (const auto& u : slapd_->seed()["users"]) {
      const Json* r = FindRecord(sent.users, u["entryUUID"]);
      if (!r || !u["userPassword"].is_string() || u["userPassword"] == "") continue;
      ldap::ParsedHash parsed;
      ASSERT_FALSE(ldap::parseLDAPHashPassword(u["userPassword"].get<std::string>(), &parsed)) << u["dn"];
      lines += (*r)["uuid"].get<std::string>() + "\t" + parsed.SRPPassword + "\t" +
               (*r)["SRPSalt"].get<std::string>() + "\n";
      verifiers.emplace_back((*r)["uuid"], (*r)["SRPVerifier"]);
    }
    ASSERT_GT(verifiers.size(), 300u);
    const auto check =
        orvxia::testing::RunCrossCheck({"srp", srp::KnownGroups().at(srp::RFC5054Group2048).n.Hex(), "2"}, lines);
    ASSERT_TRUE(check.ok()) << check.out;
    std::istringstream out(check.out);
    for (const auto& [uuid, verifier] : verifiers) {
      std::string x, v;
      ASSERT_TRUE(out >> x >> v);
      EXPECT_EQ(srp::NumberFromString(verifier).value(), srp::NumberFromString(v).value()) << uuid;
    }

    Outcome o;
    for (Json r : sent.users) {
      for (const char* fresh : {"SRPSalt", "SRPVerifier", "AESKey", "NTPassword"}) {
        if (r["HashType"] != "") {
          EXPECT_NE(r[fresh], "") << r["uuid"] << " " << fresh;
        }
        r.erase(fresh);
      }
      o.users[r["uuid"]] = r;
    }
    o.groups = sent.groups;
    auto rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
    ASSERT_TRUE(rows.ok());
    o.rows = *rows;
    outcomes.push_back(std::move(o));
  }
  EXPECT_EQ(outcomes[0].users, outcomes[1].users);
  EXPECT_EQ(outcomes[0].groups, outcomes[1].groups);
  EXPECT_EQ(outcomes[0].rows, outcomes[1].rows);
}

// The password work of most users runs while the records go out. If it
// fails there (the tenant key goes once the cycle says "syncing"), the cycle
// ends with the error Prepare would have given, no record leaves half made,
// and the next cycle sends what did not go.
TEST_F(SyncCycle, APasswordFailureWhileTheRecordsGoOutLeavesTheRestForTheNextCycle) {
  Start({.users = 3000});
  deps_.options.passwordWarmup = false;  // every user's work left to after the read
  // Most of the password work is still to do when "syncing" goes out, on
  // any number of cores.
  deps_.options.passwordRunAhead = 1000;
  const int objects = DefaultSeedObjects() + 3000;
  const std::string pub = utils::GetDataFolder("rsa_pub.key");
  const std::string saved = orvxia::testing::ReadAll(pub);
  const size_t before = conn_->WrittenCount();
  std::atomic<bool> done{false};
  std::thread remover([&] {
    // "syncing" is the cycle's first frame.
    for (int i = 0; i < 120000 && !done && conn_->WrittenCount() == before; ++i) std::this_thread::sleep_for(500us);
    (void)utils::RemoveAll(pub);
  });
  Error err;
  Sent first = Cycle(&err);
  done = true;
  remover.join();
  ASSERT_FALSE(utils::WriteFile(pub, saved, 0600));
  if (!err) GTEST_SKIP() << "every user's password work ended before the key went";
  EXPECT_EQ(err.text().rfind("get data failed: get user(", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("failed to read public rsa key from file"), std::string::npos) << err.text();
  EXPECT_EQ(first.statuses, std::vector<std::string>{"syncing"});
  EXPECT_LT(first.users.size(), 3000u);
  for (const auto& r : first.users) {
    if (r["HashType"] == "") continue;
    EXPECT_NE(r["SRPVerifier"], "") << r["uuid"];
    EXPECT_NE(r["NTPassword"], "") << r["uuid"];
  }
  auto report = GlobalSyncState().Get().last;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->result, "error");
  EXPECT_EQ(report->error, err.text());
  AckAll(first);

  Sent second = Cycle(&err);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(second.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));
  std::set<std::string> uuids;
  for (const auto* sent : {&first, &second}) {
    for (const auto* list : {&sent->users, &sent->groups}) {
      for (const auto& r : *list) uuids.insert(r["uuid"].get<std::string>());
    }
  }
  EXPECT_EQ(uuids.size(), static_cast<size_t>(objects));
  EXPECT_EQ(first.users.size() + first.groups.size() + second.users.size() + second.groups.size(),
            static_cast<size_t>(objects));
  // Made ahead and batched on helpers, the records still go in the order
  // they are taken: the users by uuid, then the groups, in full batches but
  // the last.
  auto ascending = [](const std::vector<Json>& list) {
    return std::is_sorted(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return a["uuid"].get<std::string>() < b["uuid"].get<std::string>();
    });
  };
  for (const Sent* sent : {&first, &second}) {
    EXPECT_TRUE(ascending(sent->users));
    EXPECT_TRUE(ascending(sent->groups));
    for (size_t i = 0; i + 1 < sent->batchSizes.size(); ++i) EXPECT_EQ(sent->batchSizes[i], 100u) << i;
  }
}

// The password helpers run only so far ahead of the records: records taken
// after a pause (a slow link) must still find every helper going again,
// whatever the limit (one below what the sync thread waits for at a time
// counts as that much).
TEST_F(SyncCycle, RecordsTakenAfterAPauseAllComeWithTheirPasswordWork) {
  Start({.users = 2600});
  deps_.options.passwordWarmup = false;  // every user's work left to after the read
  for (size_t limit : {1000, 50}) {
    SCOPED_TRACE(limit);
    deps_.options.passwordRunAhead = limit;  // well below the users, so that the helpers stop and wait
    sync::SyncPayload payload(*ldap::GetInstance(), deps_);
    std::vector<sync::LMInfo> deletions;
    ASSERT_FALSE(payload.Prepare(&deletions));
    const size_t pending = payload.PendingRecords();
    ASSERT_GT(pending, 2600u);
    std::this_thread::sleep_for(500ms);  // the helpers reach their limit and wait
    size_t users = 0, withPassword = 0;
    std::set<std::string> uuids;
    for (sync::LMInfo job; payload.NextRecord(&job);) {
      // Each record once, and one fewer to come for each, made ahead or not.
      EXPECT_TRUE(uuids.insert(job.Info.UUID).second) << job.Info.UUID;
      EXPECT_EQ(payload.PendingRecords(), pending - uuids.size());
      if (job.Type != "user") continue;
      ++users;
      if (job.Info.HashType.empty()) continue;
      ++withPassword;
      EXPECT_FALSE(job.Info.SRPVerifier.empty()) << job.Info.UUID;
      EXPECT_FALSE(job.Info.AESKey.empty()) << job.Info.UUID;
    }
    EXPECT_FALSE(payload.recordError()) << payload.recordError().text();
    EXPECT_EQ(payload.PendingRecords(), 0u);
    EXPECT_EQ(uuids.size(), pending);
    EXPECT_GT(withPassword, 2600u);
    EXPECT_GE(users, withPassword);
  }
}

// The sync service's log lines while it lives.
class SyncLog : public logger::Output {
 public:
  SyncLog() { sync::channelLog.SetOutput(this); }
  ~SyncLog() override { sync::channelLog.SetOutput(&logger::StdoutOutput()); }
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return {};
  }
  // How often `part` occurs.
  size_t Count(const std::string& part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

size_t Deletions(const Sent& sent) {
  size_t n = 0;
  for (const auto* list : {&sent.users, &sent.groups})
    for (const auto& r : *list) n += r["operation"] == "del" ? 1 : 0;
  return n;
}

void SetAllowance() {
  ASSERT_TRUE(sync::UpdateDeleteGuard([](sync::DeleteGuard* g) {
                g->allowOnce = true;
                return Error();
              }).ok());
}

// A subtree that now lives on another server, behind a referral: the read
// is not whole, so the objects it no longer sees are not known to be gone.
// The rest syncs; no deletion goes, however few, and an allowance does not
// change that; once the read is whole again they go.
TEST_F(SyncCycle, AReadThatMetReferralsDeletesNothing) {
  Start({});
  Sent first = Cycle();
  AckAll(first);
  const std::string sales = "ou=sales,ou=people," + slapd_->base();
  const std::string remote = "ou=remote," + slapd_->base();
  int status = 0;
  slapd_->Run("ldapdelete -r -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" '" + sales + "'", &status);
  ASSERT_EQ(status, 0);
  // Referral entries need ManageDsaIT to be written as entries.
  const std::string salesUrl = "ldap://127.0.0.1:9/" + sales;
  const std::string remoteUrl = "ldap://127.0.0.1:9/" + remote;
  const std::string out = slapd_->Run(
      "printf '%s' 'dn: " + sales + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: sales\nref: " +
          salesUrl + "\n\ndn: " + remote + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: remote\nref: " +
          remoteUrl + "\n' | ldapadd -M -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> gone = {(*slapd_->User("carol"))["entryUUID"], (*slapd_->User("dave"))["entryUUID"],
                                         (*slapd_->User("Admin"))["entryUUID"]};

  SyncLog log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) SetAllowance();
    log.Clear();
    Error err;
    Sent held = Cycle(&err);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(Deletions(held), 0u);
    auto report = GlobalSyncState().Get().last;
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result, "ok");
    EXPECT_EQ(report->heldDeletions, static_cast<int64_t>(gone.size()));
    EXPECT_EQ(report->sentDel, 0);
    auto rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
    ASSERT_TRUE(rows.ok());
    for (const auto& uuid : gone) EXPECT_TRUE(rows->count(uuid)) << uuid;
    // One warning naming both referrals (each met by three searches).
    EXPECT_EQ(log.Count("directory read incomplete: "), 1u);
    EXPECT_EQ(log.Count("directory read incomplete: 2 referral(s) not followed ("), 1u);
    EXPECT_EQ(log.Count(salesUrl), 1u);
    EXPECT_EQ(log.Count(remoteUrl), 1u);
    EXPECT_EQ(log.Count("): deletions held"), 1u);
    EXPECT_EQ(log.Count("deletions held: "), 0u);  // not the guard's own
    AckAll(held);
  }
  EXPECT_TRUE(sync::LoadDeleteGuard()->allowOnce);  // not spent on held deletions

  // The read is whole again: the objects that are gone go.
  slapd_->Run("ldapdelete -M -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" '" + sales + "' '" + remote + "'",
              &status);
  ASSERT_EQ(status, 0);
  log.Clear();
  Sent whole = Cycle();
  EXPECT_EQ(Deletions(whole), gone.size());
  for (const auto& uuid : gone) EXPECT_TRUE(FindRecord(whole.users, uuid)) << uuid;
  EXPECT_EQ(GlobalSyncState().Get().last->heldDeletions, 0);
  EXPECT_EQ(log.Count("directory read incomplete"), 0u);
}

// The guard's share is of what the store held before the cycle: new users
// read in the same cycle must not dilute a mass deletion.
TEST_F(SyncCycle, NewUsersDoNotDiluteAMassDeletion) {
  Start({.users = 40});
  const int objects = DefaultSeedObjects() + 40;
  Sent first = Cycle();
  ASSERT_EQ(first.users.size() + first.groups.size(), static_cast<size_t>(objects));
  AckAll(first);
  // 12 of 57 go (21 %), 30 arrive: 12 of the 87 stored afterwards would be 14 %.
  std::string dns;
  for (int n = 1; n <= 12; ++n) {
    char uid[16];
    std::snprintf(uid, sizeof uid, "bulk%05d", n);
    dns += std::string("'uid=") + uid + ",ou=users,ou=bulk," + slapd_->base() + "' ";
  }
  int status = 0;
  slapd_->Run("ldapdelete -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" " + dns, &status);
  ASSERT_EQ(status, 0);
  std::string ldif;
  for (int n = 1; n <= 30; ++n) {
    const std::string uid = "newcomer" + std::to_string(n);
    ldif += "dn: uid=" + uid + ",ou=users,ou=bulk," + slapd_->base() +
            "\nchangetype: add\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\ncn: " + uid + "\nsn: " + uid +
            "\nuid: " + uid + "\nuidNumber: " + std::to_string(5000 + n) + "\ngidNumber: 100\nhomeDirectory: /home/" +
            uid + "\n\n";
  }
  Modify(ldif);
  Sent sent = Cycle();
  EXPECT_EQ(Deletions(sent), 0u);
  EXPECT_EQ(sent.users.size(), 30u);
  auto report = GlobalSyncState().Get().last;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->heldDeletions, 12);
  EXPECT_EQ(report->sentMod, 30);
}

// A user whose deletion is held is still the cloud's: a password changed
// there is written into the directory, as for any synced user.
TEST_F(SyncCycle, APasswordForAUserWhoseDeletionIsHeldIsWritten) {
  Start({});
  Sent first = Cycle();
  AckAll(first);
  // A base DN narrowed by mistake: every user would go.
  UseInstance(slapd_->adminPassword(), "ou=groups," + slapd_->base());
  Sent held = Cycle();
  EXPECT_EQ(Deletions(held), 0u);
  ASSERT_GT(GlobalSyncState().Get().last->heldDeletions, 10);

  const std::string uuid = (*slapd_->User("grace"))["entryUUID"];
  const std::string dn = (*slapd_->User("grace"))["dn"];
  const std::string nt("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16);
  ASSERT_FALSE(ldap::GetInstance()->SetUserPassword(uuid, nt, "$6$saltsalt$notarealhashbutwellformed"));
  int status = 0;
  const std::string entry = slapd_->Run("ldapsearch -LLL -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -b '" +
                                            dn + "' -s base sambaNTPassword",
                                        &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(entry.find("sambaNTPassword: 0123456789abcdeffedcba9876543210"), std::string::npos) << entry;
}

// An allowance is spent only by a cycle that got all of its deletions to an
// open connection. A cycle whose connection is ending sends nothing, says
// so, and leaves the allowance to the next cycle, which sends them.
TEST_F(SyncCycle, AnAllowanceOutlivesACycleWhoseConnectionIsEnding) {
  Start({});
  Sent first = Cycle();
  AckAll(first);
  UseInstance(slapd_->adminPassword(), "ou=groups," + slapd_->base());
  SetAllowance();
  Conversation().Close();
  runner_.join();  // the connection has ended

  Sent lost = Cycle();
  EXPECT_EQ(lost.frames, 0u);
  auto report = GlobalSyncState().Get().last;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->result, "error");
  EXPECT_EQ(report->error, "send batch failed: the cloud connection is ending");
  EXPECT_EQ(report->sentDel, 0);
  EXPECT_EQ(report->heldDeletions, 0);
  EXPECT_TRUE(sync::LoadDeleteGuard()->allowOnce);

  // Connected again: the deletions go, and the allowance with them.
  conn_ = std::make_shared<MemoryConnection>();
  Conversation().Reset();
  Conversation().SetConn(conn_);
  runner_ = std::thread([] { Conversation().Run(); });
  Sent sent = Cycle();
  const int users = static_cast<int>(first.users.size());
  EXPECT_EQ(Deletions(sent), static_cast<size_t>(users));
  EXPECT_EQ(sent.statuses, (std::vector<std::string>{"syncing", "up-to-date"}));
  report = GlobalSyncState().Get().last;
  EXPECT_EQ(report->result, "ok");
  EXPECT_EQ(report->sentDel, users);
  EXPECT_FALSE(sync::LoadDeleteGuard()->allowOnce);
}

// A consumer that throws has ended its cycle: the status says so, and the
// next cycle runs as usual.
TEST_F(SyncCycle, AConsumerThatThrowsEndsItsCycle) {
  Start({});
  {
    AgentSyncService service(ldap::GetInstance(), deps_);
    service.SendBatch = [](std::string, bool*) -> Error { throw std::runtime_error("no batch today"); };
    EXPECT_FALSE(service.SyncData());
    service.WaitConsumer();
  }
  const auto view = GlobalSyncState().Get();
  EXPECT_FALSE(view.running);
  ASSERT_TRUE(view.last);
  EXPECT_EQ(view.last->result, "error");
  EXPECT_EQ(view.last->error, "no batch today");
  Sent next = Cycle();
  EXPECT_EQ(next.users.size() + next.groups.size(), static_cast<size_t>(DefaultSeedObjects()));
  EXPECT_EQ(GlobalSyncState().Get().last->result, "ok");
}

TEST_F(SyncCycle, GroupLoopSendsDistinguishedNames) {
  Start({.loop = true});
  Sent sent = Cycle();
  const auto* loopA = slapd_->Group("loop-a");
  ASSERT_TRUE(loopA);
  const auto* rec = FindRecord(sent.groups, (*loopA)["entryUUID"]);
  ASSERT_TRUE(rec);
  // Every member stays a DN (the loop partner and the users alike).
  EXPECT_EQ((*rec)["member"], Json((*loopA)["member"]));
  bool partner = false;
  for (const auto& m : (*rec)["member"]) partner |= m == (*slapd_->Group("loop-b"))["dn"];
  EXPECT_TRUE(partner);
  const auto* alice = FindRecord(sent.users, (*slapd_->User("alice"))["entryUUID"]);
  ASSERT_TRUE(alice);
  EXPECT_EQ((*alice)["memberOf"], Json::array({(*slapd_->Group("developers"))["dn"]}));
  EXPECT_EQ(GlobalSyncState().Get().last->result, "group-loop");
}

TEST_F(SyncCycle, DerivedMailKeepsUpperCaseDC) {
  Start({}, "DC=example,DC=com");
  Sent sent = Cycle();
  const auto* carol = FindRecord(sent.users, (*slapd_->User("carol"))["entryUUID"]);
  ASSERT_TRUE(carol);
  EXPECT_EQ((*carol)["Mail"], "carol@DC=example.DC=com");
}

// How many "syncing" statuses reached the connection so far.
size_t SyncingCount(orvxia::testing::MemoryConnection& conn) {
  size_t n = 0;
  for (const auto& f : conn.Written()) n += f.find("\"syncing\"") != std::string::npos ? 1 : 0;
  return n;
}

// A due cycle starts on its event, not at the sync thread's next tick: when
// the thread starts connected (as after an activation), or when the
// connection comes up. The tick is far longer than the waits here, so the
// cycle's "syncing" arrives only if the event started it.
TEST_F(SyncCycle, DueCycleStartsOnItsEventNotAtTheNextTick) {
  Start({});
  ASSERT_FALSE(ldap::CreateConfig(slapd_->host(), slapd_->base(), slapd_->adminDn(), slapd_->adminPassword(),
                                  slapd_->port()));
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusApproved));
  // Nothing is acknowledged, so each thread's first cycle sends again.
  for (const bool connectedAtStart : {true, false}) {
    SCOPED_TRACE(connectedAtStart ? "connected when the thread starts" : "connected later");
    const size_t before = SyncingCount(*conn_);
    if (connectedAtStart) {
      utils::GlobalWatcher().Set({utils::WebsocketConnected});
    } else {
      utils::GlobalWatcher().Unset({utils::WebsocketConnected});
    }
    utils::ResetServiceContext();
    std::thread thread([this] { RunSyncThread(deps_, {.tick = std::chrono::minutes(10)}); });
    if (!connectedAtStart) {
      std::this_thread::sleep_for(300ms);  // the thread is waiting; nothing is sent while disconnected
      EXPECT_EQ(SyncingCount(*conn_), before);
      utils::GlobalWatcher().Set({utils::WebsocketConnected});
      WakeSyncThread();
    }
    bool started = false;
    for (int i = 0; i < 600 && !(started = SyncingCount(*conn_) > before); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(started);
    utils::ServiceAbortFunc();
    thread.join();  // the abort ends the tick's wait at once
    utils::GlobalWatcher().Unset({utils::WebsocketConnected});
    utils::ResetServiceContext();
  }
}

// A cycle that found no settings fails with the reason and reads nothing;
// settings saved after it are used at once, not a sync period later, and
// the directory instance is the one saved.
TEST_F(SyncCycle, SettingsSavedAfterACycleFoundNoneAreUsedAtOnce) {
  Start({});
  ASSERT_FALSE(ldap::RemoveConfig());
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusApproved));
  utils::GlobalWatcher().Set({utils::WebsocketConnected});
  utils::ResetServiceContext();
  const size_t before = SyncingCount(*conn_);
  const auto startedBefore = GlobalSyncState().Get().last ? GlobalSyncState().Get().last->started
                                                           : std::chrono::system_clock::time_point{};
  std::thread thread([this] { RunSyncThread(deps_, {.tick = std::chrono::milliseconds(20)}); });
  std::optional<CycleReport> failed;
  for (int i = 0; i < 500; ++i) {
    const auto last = GlobalSyncState().Get().last;
    if (last && last->started > startedBefore) {
      failed = last;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result, "error");
  EXPECT_EQ(failed->error.rfind("load config failed: failed to read config file: ", 0), 0u) << failed->error;
  EXPECT_EQ(failed->read.users + failed->read.groups + failed->read.ous, 0);
  EXPECT_EQ(ldap::GetInstance(), nullptr);  // nothing left to write passwords with
  EXPECT_EQ(SyncingCount(*conn_), before);

  ASSERT_FALSE(ldap::CreateConfig(slapd_->host(), slapd_->base(), slapd_->adminDn(), slapd_->adminPassword(),
                                  slapd_->port()));
  bool started = false;
  for (int i = 0; i < 600 && !(started = SyncingCount(*conn_) > before); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(started);  // the period is 90 s: only the saved settings started it
  const auto instance = ldap::GetInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->BaseDn, slapd_->base());
  utils::ServiceAbortFunc();
  thread.join();
  utils::GlobalWatcher().Unset({utils::WebsocketConnected});
  utils::ResetServiceContext();
}

}  // namespace
}  // namespace orvxia::websocket
