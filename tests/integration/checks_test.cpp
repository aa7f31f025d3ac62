// The run_checks diagnosis against a real slapd, the cloud simulator over
// verified TLS, its CONNECT proxy, and a directory stopped with SIGSTOP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/actions.h"
#include "ipc/checks.h"
#include "ldap/config.h"
#include "support/broken_tls.h"
#include "support/cloud_sim.h"
#include "support/slapd.h"
#include "sync/change_feed.h"
#include "unit/ipc_test_support.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"

namespace orvxia::ipc {
namespace {

using orvxia::testing::CloudSim;
using orvxia::testing::ConnectProxy;
using orvxia::testing::Slapd;
using orvxia::testing::SlapdOptions;
using orvxia::testing::WriteAll;
using testing::LogMark;
using testing::RawClient;
using testing::RunningServer;
using testing::TestLogPath;

std::string Data(const std::string& name) { return utils::GetDataFolder(name); }

using orvxia::testing::ClosedPort;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Check {
  std::string state, detail;
};

// The checks of an answer by name; the names must come in the fixed order.
std::map<std::string, Check> Checks(const Json& result) {
  std::map<std::string, Check> out;
  std::vector<std::string> names;
  for (const auto& c : result.at("checks")) {
    names.push_back(c.at("name"));
    out[c.at("name")] = {c.at("state"), c.at("detail")};
  }
  EXPECT_EQ(names, (std::vector<std::string>{"data-folder", "directory-settings", "directory-connection", "base-dn",
                                             "objects", "group-membership", "password-coverage", "registration",
                                             "cloud-reachable", "cloud-connection", "change-feed"}));
  return out;
}

std::string Dump(const std::map<std::string, Check>& checks) {
  std::string out;
  for (const auto& [name, c] : checks) out += name + ": " + c.state + ": " + c.detail + "\n";
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The healthy setup's state of a check: all ok, a warning on the seed's
// password coverage, and a warning on the change feed, which does not run
// in this process (skipped when the directory was not reached).
std::string HealthyState(const std::map<std::string, Check>& checks, const std::string& name) {
  if (name == "password-coverage") return "warn";
  if (name == "change-feed") {
    const std::string link = checks.at("directory-connection").state;
    return link == "ok" || link == "warn" ? "warn" : "skipped";
  }
  return "ok";
}

// Every check keeps the state it has on the healthy setup except the ones
// named.
void ExpectOnlyChanged(const std::map<std::string, Check>& checks, const std::map<std::string, std::string>& changed) {
  for (const auto& [name, c] : checks) {
    auto it = changed.find(name);
    const std::string want = it != changed.end() ? it->second : HealthyState(checks, name);
    EXPECT_EQ(c.state, want) << name << ": " << c.detail;
  }
}

class ChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the agent: a peer that closes a socket must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    TestLogPath();
    slapd_ = new Slapd(orvxia::testing::SlapdOptions{.tls = true});
    sim_ = new CloudSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete slapd_;
    sim_ = nullptr;
    slapd_ = nullptr;
  }

  // A healthy agent: settings saved (read-only bind), approved, connected.
  void SetUp() override {
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    certs_.emplace("SSL_CERT_FILE", sim_->caFile());
    proxy_.emplace("HTTPS_PROXY", std::nullopt);
    proxyLower_.emplace("https_proxy", std::nullopt);
    allProxy_.emplace("ALL_PROXY", std::nullopt);
    SaveSettings(slapd_->readerDn(), slapd_->readerPassword(), slapd_->port(), slapd_->base());
    ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusApproved));
    Register(sim_->domain());
    WriteAll(Data("last_connect_time"), std::to_string(std::time(nullptr)));
    utils::GlobalWatcher().Set({utils::WebsocketConnected});
    ASSERT_TRUE(sim_->Control("clock_offset", {{"seconds", 0}}).value("ok", false));
  }
  void TearDown() override {
    utils::GlobalWatcher().Unset({utils::WebsocketConnected});
    certs_.reset();
    proxy_.reset();
    proxyLower_.reset();
    allProxy_.reset();
  }

  static void SaveSettings(const std::string& binddn, const std::string& password, const std::string& port,
                           const std::string& base, const std::string& tls = "", const std::string& cafile = "") {
    ASSERT_FALSE(ldap::CreateConfig(slapd_->host(), base, binddn, password, port, tls, cafile));
  }
  static void Register(const std::string& domain) {
    ASSERT_FALSE(utils::WriteFile(Data("tenant"), "tenant-1", 0600));
    ASSERT_FALSE(utils::WriteFile(Data("domain"), domain, 0600));
    ASSERT_FALSE(utils::WriteFile(Data("ws.key"), "not a real key", 0600));
  }

  static Json Run(std::chrono::milliseconds perCheck = std::chrono::seconds(10)) {
    CheckLimits limits;
    limits.perCheck = perCheck;
    return RunChecks(limits);
  }

  static Slapd* slapd_;
  static CloudSim* sim_;
  std::optional<ScopedEnv> certs_, proxy_, proxyLower_, allProxy_;
};
Slapd* ChecksTest::slapd_ = nullptr;
CloudSim* ChecksTest::sim_ = nullptr;

TEST_F(ChecksTest, AHealthyAgentPassesEveryCheckAndTheCoverageMatchesTheSeed) {
  LogMark mark;
  const Json result = Run();
  const auto checks = Checks(result);
  SCOPED_TRACE(Dump(checks));
  for (const auto& [name, c] : checks) {
    // The seed holds a cleartext password and a user without one.
    EXPECT_EQ(c.state, HealthyState(checks, name)) << name;
  }
  // No feed here, and the directory lacks the sync provider: the check
  // says what would enable it.
  EXPECT_TRUE(Contains(checks.at("change-feed").detail, "'moduleload syncprov' and 'overlay syncprov'"))
      << checks.at("change-feed").detail;
  // The feed's state decides: ok only when live.
  sync::SetChangeFeedState(sync::ChangeFeedState::kLive);
  EXPECT_EQ(Checks(Run()).at("change-feed").state, "ok");
  sync::SetChangeFeedState(sync::ChangeFeedState::kUnavailable, "the directory refused the sync search");
  const auto unavailable = Checks(Run()).at("change-feed");
  EXPECT_EQ(unavailable.state, "warn");
  EXPECT_TRUE(Contains(unavailable.detail, "unavailable: the directory refused the sync search")) << unavailable.detail;
  sync::SetChangeFeedState(sync::ChangeFeedState::kOff, "the sync has not started");
  EXPECT_TRUE(Contains(checks.at("directory-connection").detail, "bound as " + slapd_->readerDn()));
  EXPECT_TRUE(Contains(checks.at("cloud-reachable").detail, "(direct, no proxy)"));
  EXPECT_TRUE(Contains(checks.at("cloud-reachable").detail, "clock within"));
  EXPECT_TRUE(Contains(checks.at("password-coverage").detail, "1 user has a cleartext password in the directory"));
  EXPECT_TRUE(Contains(checks.at("password-coverage").detail, "no stored password: 1"));

  // The coverage, worked out from the fixture's own description of its users.
  const std::map<std::string, std::string> schemeOf = {
      {"SSHA", "SSHA"},           {"SMD5", "SMD5"},           {"SHA", "SHA"}, {"MD5", "MD5"},
      {"CRYPT-SHA512", "CRYPT $6$"}, {"CRYPT-SHA256", "CRYPT $5$"}, {"PLAIN", "RAW"}};
  Json byScheme = Json::object();
  std::map<std::string, int64_t> counts;
  int64_t users = 0, withPassword = 0, withNt = 0;
  for (const auto& u : slapd_->seed().at("users")) {
    if (u.value("builtin", false)) continue;
    ++users;
    if (u.at("scheme").is_null()) {
      ++counts["none"];
      continue;
    }
    ++withPassword;
    ++counts[schemeOf.at(u.at("scheme"))];
    if (!u.at("sambaNTPassword").is_null()) ++withNt;
  }
  for (const auto& [k, v] : counts) byScheme[k] = v;
  const Json& cov = result.at("coverage");
  EXPECT_EQ(cov.at("users"), users);
  EXPECT_EQ(cov.at("with_password"), withPassword);
  EXPECT_EQ(cov.at("with_nt_hash"), withNt);
  EXPECT_EQ(cov.at("by_scheme"), byScheme);
  EXPECT_EQ(cov.at("unverifiable"), Json::parse(R"({"cleartext":1})"));
  EXPECT_EQ(cov.at("unverifiable_users"), Json::parse(R"({"cleartext":["frank"]})"));

  // Nothing secret in the answer or the log; nothing sent to the cloud.
  const std::string text = DumpJson(result) + mark.Text();
  for (const auto& u : slapd_->seed().at("users")) {
    for (const char* secret : {"cleartext", "userPassword"}) {
      if (u.at(secret).is_string()) {
        EXPECT_FALSE(Contains(text, u.at(secret))) << u.at("uid");
      }
    }
  }
  EXPECT_FALSE(Contains(text, slapd_->readerPassword()));
  EXPECT_EQ(sim_->summary().value("handshakes", -1), 0);
  EXPECT_EQ(sim_->summary().value("registrations", -1), 0);
}

TEST_F(ChecksTest, CoverageSortsEverySchemeAndNamesTheUsers) {
  struct Added {
    std::string uid, password, scheme, reason;
  } added[] = {
      {"cov-ssha512", "{SSHA512}c29tZWhhc2hzb21laGFzaA==", "{SSHA512}", "unknown-scheme"},
      {"cov-ssha256", "{SSHA256}c29tZWhhc2g=", "{SSHA256}", "unknown-scheme"},
      {"cov-pbkdf2", "{PBKDF2-SHA512}10000$c2FsdA$aGFzaA", "{PBKDF2-SHA512}", "unknown-scheme"},
      {"cov-argon2", "{ARGON2}$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", "{ARGON2}", "unknown-scheme"},
      {"cov-bcrypt", "{CRYPT}$2y$10$abcdefghijklmnopqrstuuhashhashhashhashhashhashhash", "CRYPT $2y$",
       "unsupported-crypt"},
      {"cov-yescrypt", "{CRYPT}$y$j9T$abcdefghijklmnop$wRwvHNqzMkHLG74uLLCRVTwaZ.a1aIothEUeYGf9oED", "CRYPT $y$", ""},
      {"cov-md5crypt", "{CRYPT}$1$abc$Kb85XxsXB.VXinPhbS4431", "CRYPT $1$", ""},
      {"cov-clear", "Plain-text-pw-1", "RAW", "cleartext"},
      {"cov-none", "", "none", ""},
  };
  const Json before = Run().at("coverage");
  std::string ldif;
  int n = 0;
  for (const auto& a : added) {
    ldif += "dn: uid=" + a.uid + ",ou=people," + slapd_->base() + "\nobjectClass: inetOrgPerson\nobjectClass: "
            "posixAccount\nuid: " + a.uid + "\ncn: " + a.uid + "\nsn: x\nuidNumber: " + std::to_string(5000 + n) +
            "\ngidNumber: 10000\nhomeDirectory: /home/" + a.uid + "\n";
    if (!a.password.empty()) ldif += "userPassword: " + a.password + "\n";
    ldif += "\n";
    ++n;
  }
  WriteAll(Data("cov.ldif"), ldif);
  int status = -1;
  const std::string out = slapd_->Run("ldapadd -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -f " +
                                          Data("cov.ldif") + " 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  auto removeAdded = [&] {
    std::string dns;
    for (const auto& a : added) dns += " 'uid=" + a.uid + ",ou=people," + slapd_->base() + "'";
    slapd_->Run("ldapdelete -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\"" + dns + " 2>&1");
  };

  const Json result = Run();
  const Json after = result.at("coverage");
  const auto count = [](const Json& cov, const char* member, const std::string& key) -> int64_t {
    return cov.at(member).contains(key) ? cov.at(member).at(key).get<int64_t>() : 0;
  };
  std::map<std::string, int64_t> schemeDelta, reasonDelta;
  for (const auto& a : added) {
    ++schemeDelta[a.scheme];
    if (!a.reason.empty()) ++reasonDelta[a.reason];
  }
  for (const auto& [scheme, d] : schemeDelta) {
    EXPECT_EQ(count(after, "by_scheme", scheme) - count(before, "by_scheme", scheme), d) << scheme;
  }
  for (const auto& [reason, d] : reasonDelta) {
    EXPECT_EQ(count(after, "unverifiable", reason) - count(before, "unverifiable", reason), d) << reason;
  }
  EXPECT_EQ(after.at("users").get<int64_t>() - before.at("users").get<int64_t>(), 9);
  EXPECT_EQ(after.at("with_password").get<int64_t>() - before.at("with_password").get<int64_t>(), 8);
  for (const auto& a : added) {
    if (a.reason.empty()) continue;
    const Json& names = after.at("unverifiable_users").at(a.reason);
    EXPECT_NE(std::find(names.begin(), names.end(), Json(a.uid)), names.end()) << a.uid;
  }
  const auto checks = Checks(result);
  EXPECT_EQ(checks.at("password-coverage").state, "warn") << Dump(checks);
  EXPECT_TRUE(Contains(checks.at("password-coverage").detail, "a scheme the import does not know: 4"));
  EXPECT_TRUE(Contains(checks.at("password-coverage").detail, "a crypt(3) method the cloud cannot redo: 1"));

  // A value the import rejects holds the user back from the sync: named in the warning.
  WriteAll(Data("des.ldif"), "dn: uid=cov-des,ou=people," + slapd_->base() +
                                 "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: cov-des\ncn: d\nsn: "
                                 "x\nuidNumber: 5999\ngidNumber: 10000\nhomeDirectory: /home/d\nuserPassword: "
                                 "{CRYPT}abJnggxhB/yWI\n\n");
  const std::string des = slapd_->Run("ldapadd -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -f " +
                                          Data("des.ldif") + " 2>&1",
                                      &status);
  EXPECT_EQ(status, 0) << des;
  const auto failed = Checks(Run());
  slapd_->Run("ldapdelete -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 'uid=cov-des,ou=people," +
              slapd_->base() + "' 2>&1");
  removeAdded();
  EXPECT_EQ(failed.at("password-coverage").state, "warn");
  EXPECT_TRUE(Contains(failed.at("password-coverage").detail, "held back by the sync for values it cannot import: 1"))
      << failed.at("password-coverage").detail;
  EXPECT_TRUE(Contains(failed.at("password-coverage").detail, "is corrected: cov-des;"))
      << failed.at("password-coverage").detail;
  EXPECT_FALSE(Contains(DumpJson(result), "abcdefghijklmnop"));
}

TEST_F(ChecksTest, EachDirectoryFaultTurnsItsOwnLineAndSkipsWhatDependsOnIt) {
  const std::string wrongPw = "Wrong-Pw-9876";
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string failing, detailPart;
    std::vector<std::string> skipped;
  } cases[] = {
      {"no settings", [] { ASSERT_FALSE(ldap::RemoveConfig()); }, "directory-settings", "orvxiactl set-ldap",
       {"directory-connection", "base-dn", "objects", "group-membership", "password-coverage"}},
      {"wrong bind password",
       [&] { SaveSettings(slapd_->readerDn(), wrongPw, slapd_->port(), slapd_->base()); },
       "directory-connection", "LDAP Result Code 49 ",
       {"base-dn", "objects", "group-membership", "password-coverage"}},
      {"nothing listens on the port",
       [] { SaveSettings(slapd_->readerDn(), slapd_->readerPassword(), ClosedPort(), slapd_->base()); },
       "directory-connection", "cannot connect to 127.0.0.1:", {"base-dn", "objects", "group-membership",
                                                                 "password-coverage"}},
      {"base DN that does not exist",
       [] { SaveSettings(slapd_->readerDn(), slapd_->readerPassword(), slapd_->port(), "dc=nowhere,dc=com"); },
       "base-dn", "does not exist", {"objects", "group-membership", "password-coverage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark;
    c.breakIt();
    const Json result = Run();
    const auto checks = Checks(result);
    SCOPED_TRACE(Dump(checks));
    std::map<std::string, std::string> changed = {{c.failing, "fail"}};
    for (const auto& s : c.skipped) {
      changed[s] = "skipped";
      EXPECT_TRUE(Contains(checks.at(s).detail, " failed")) << s;
    }
    ExpectOnlyChanged(checks, changed);
    EXPECT_TRUE(Contains(checks.at(c.failing).detail, c.detailPart)) << checks.at(c.failing).detail;
    EXPECT_EQ(result.at("coverage").is_null(), c.failing != "objects");
    EXPECT_FALSE(Contains(DumpJson(result) + mark.Text(), wrongPw));
    EXPECT_FALSE(Contains(DumpJson(result) + mark.Text(), slapd_->readerPassword()));
  }
}

TEST_F(ChecksTest, TheDirectoryConnectionNamesItsLinkAndTlsFailuresSurface) {
  // A server certificate from a CA the agent was not told to trust.
  Slapd other(orvxia::testing::SlapdOptions{.tls = true});
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string ca = slapd_->caFile();
  const std::vector<std::string> afterConnection = {"base-dn", "objects", "group-membership", "password-coverage"};
  struct Case {
    std::string name, port, tls, cafile;
    bool fails;
    std::string detailPart;
  } cases[] = {
      {"plain", slapd_->port(), "", "", false, "over plain LDAP, unencrypted and bound as "},
      {"StartTLS", slapd_->port(), "starttls", ca, false, "over StartTLS, certificate verified against " + ca},
      {"LDAPS", slapd_->ldapsPort(), "ldaps", ca, false, "over LDAPS, certificate verified against " + ca},
      {"LDAPS with another CA", slapd_->ldapsPort(), "ldaps", other.caFile(), true,
       "directory TLS: certificate verify failed"},
      {"StartTLS with another CA", slapd_->port(), "starttls", other.caFile(), true,
       "directory TLS: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark;
    SaveSettings(slapd_->readerDn(), slapd_->readerPassword(), c.port, slapd_->base(), c.tls, c.cafile);
    const Json result = Run();
    const auto checks = Checks(result);
    SCOPED_TRACE(Dump(checks));
    std::map<std::string, std::string> changed;
    if (c.fails) {
      changed["directory-connection"] = "fail";
      for (const auto& s : afterConnection) changed[s] = "skipped";
      EXPECT_TRUE(Contains(checks.at("directory-connection").detail, c.tls == "ldaps" ? "(LDAPS, " : "(StartTLS, "));
    }
    ExpectOnlyChanged(checks, changed);
    EXPECT_TRUE(Contains(checks.at("directory-connection").detail, c.detailPart))
        << checks.at("directory-connection").detail;
    EXPECT_FALSE(Contains(DumpJson(result) + mark.Text(), slapd_->readerPassword()));
  }
}

TEST_F(ChecksTest, EachCloudFaultTurnsItsOwnLine) {
  CloudSim otherCa;
  ASSERT_TRUE(otherCa.ok()) << otherCa.error();
  ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string proxyWithLogin = "http://ops:Proxy-Secret-7@127.0.0.1:" + std::to_string(proxy.port());
  // A cloud that takes the TCP connection and then says nothing.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silentDomain = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string name;
    std::string domain;
    std::optional<std::string> certFile, httpsProxy;
    int clockOffset;
    std::string state, detailPart;
  } cases[] = {
      {"nothing listens", "127.0.0.1:" + ClosedPort(), std::nullopt, std::nullopt, 0, "fail", "TCP: cannot connect"},
      {"a server that never answers", silentDomain, std::nullopt, std::nullopt, 0, "fail",
       "no answer from 127.0.0.1:" + silentDomain.substr(10) + " (direct, no proxy) within 2s"},
      {"certificate from another CA", sim_->domain(), otherCa.caFile(), std::nullopt, 0, "fail",
       "TLS: the certificate of 127.0.0.1:"},
      {"clock ten minutes behind", sim_->domain(), std::nullopt, std::nullopt, 600, "warn", "behind the cloud's"},
      {"clock ten minutes ahead", sim_->domain(), std::nullopt, std::nullopt, -600, "warn", "ahead of the cloud's"},
      {"through a proxy", sim_->domain(), std::nullopt, proxy.url(), 0, "ok", "through the proxy " + proxy.url()},
      {"through a proxy with a login", sim_->domain(), std::nullopt, proxyWithLogin, 0, "ok",
       "through the proxy http://127.0.0.1:" + std::to_string(proxy.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.domain);
    std::optional<ScopedEnv> cert, https, noProxy, noProxyLower;
    if (c.certFile) cert.emplace("SSL_CERT_FILE", *c.certFile);
    if (c.httpsProxy) {
      https.emplace("HTTPS_PROXY", *c.httpsProxy);
      noProxy.emplace("NO_PROXY", std::nullopt);
      noProxyLower.emplace("no_proxy", std::nullopt);
    }
    ASSERT_TRUE(sim_->Control("clock_offset", {{"seconds", c.clockOffset}}).value("ok", false));
    const size_t proxied = proxy.Requests().size();
    const Json result = Run(std::chrono::seconds(2));
    const auto checks = Checks(result);
    SCOPED_TRACE(Dump(checks));
    ExpectOnlyChanged(checks, {{"cloud-reachable", c.state}});
    EXPECT_TRUE(Contains(checks.at("cloud-reachable").detail, c.detailPart)) << checks.at("cloud-reachable").detail;
    EXPECT_FALSE(Contains(DumpJson(result), "Proxy-Secret-7"));
    if (c.httpsProxy) {
      const auto requests = proxy.Requests();
      ASSERT_EQ(requests.size(), proxied + 1);
      EXPECT_EQ(requests.back(), "CONNECT " + sim_->domain());
    } else {
      EXPECT_EQ(proxy.Requests().size(), proxied);
    }
  }
  ::close(silent);
}

TEST_F(ChecksTest, AnUnregisteredOrRefusedDeviceSaysWhatToDo) {
  struct Case {
    std::string status;
    bool registered;
    std::string registration, reachable, connection;
  } cases[] = {
      {"init", false, "fail", "skipped", "skipped"},
      {"staged", true, "warn", "ok", "fail"},
      {"restricted", true, "fail", "ok", "fail"},
      {"removed", true, "fail", "ok", "fail"},
      {"device_uuid_duplicated", true, "fail", "ok", "fail"},
  };
  utils::GlobalWatcher().Unset({utils::WebsocketConnected});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_FALSE(utils::SetDeviceStatus(c.status));
    for (const char* f : {"tenant", "domain", "ws.key"}) ASSERT_FALSE(utils::DeleteDataFolderFile(f));
    if (c.registered) Register(sim_->domain());
    const auto checks = Checks(Run());
    SCOPED_TRACE(Dump(checks));
    EXPECT_EQ(checks.at("registration").state, c.registration);
    EXPECT_EQ(checks.at("cloud-reachable").state, c.reachable);
    EXPECT_EQ(checks.at("cloud-connection").state, c.connection);
    if (c.status == "init") {
      EXPECT_TRUE(Contains(checks.at("registration").detail, "orvxiactl register"));
    }
  }
}

TEST_F(ChecksTest, SecretFilesOpenToOtherAccountsFailTheDataFolderCheck) {
  ASSERT_EQ(Checks(Run()).at("data-folder").state, "ok");
  for (const char* name : {"config", "tenant", "ws.key"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::chmod(Data(name).c_str(), 0644), 0);
    const auto checks = Checks(Run());
    ASSERT_EQ(::chmod(Data(name).c_str(), 0600), 0);
    ExpectOnlyChanged(checks, {{"data-folder", "fail"}});
    EXPECT_TRUE(Contains(checks.at("data-folder").detail, std::string(name) + " is open to other accounts (0644)"))
        << checks.at("data-folder").detail;
  }
}

TEST(ChecksGroupLoops, ALoopIsAWarningWithTheDnsOfTheLoop) {
  TestLogPath();
  Slapd loop(SlapdOptions{0, 0, true});
  ASSERT_TRUE(loop.ok()) << loop.error();
  ASSERT_FALSE(ldap::CreateConfig(loop.host(), loop.base(), loop.readerDn(), loop.readerPassword(), loop.port()));
  const auto checks = Checks(RunChecks());
  const Check& g = checks.at("group-membership");
  EXPECT_EQ(g.state, "warn") << g.detail;
  EXPECT_TRUE(Contains(g.detail, "1 group loop, for example")) << g.detail;
  EXPECT_TRUE(Contains(g.detail, "cn=loop-a,ou=groups," + loop.base())) << g.detail;
  EXPECT_TRUE(Contains(g.detail, "cn=loop-b,ou=groups," + loop.base())) << g.detail;
}

TEST_F(ChecksTest, AStoppedDirectoryFailsItsCheckWithinTheLimit) {
  ASSERT_GT(slapd_->pid(), 0);
  ASSERT_EQ(::kill(slapd_->pid(), SIGSTOP), 0);
  const Json result = Run(std::chrono::seconds(2));
  ::kill(slapd_->pid(), SIGCONT);
  const auto checks = Checks(result);
  SCOPED_TRACE(Dump(checks));
  ExpectOnlyChanged(checks, {{"directory-connection", "fail"},
                             {"base-dn", "skipped"},
                             {"objects", "skipped"},
                             {"group-membership", "skipped"},
                             {"password-coverage", "skipped"}});
  EXPECT_TRUE(Contains(checks.at("directory-connection").detail, "no answer from 127.0.0.1:" + slapd_->port() +
                                                                     " within 2s"));
  // Running again: the directory answers.
  EXPECT_EQ(Checks(Run()).at("objects").state, "ok");
}

// The refused handshake is explained over a second connection; that one
// stalls, and the check still answers with the refusal within its limit.
TEST_F(ChecksTest, AHandshakeBrokenThenStalledFailsItsCheckWithinTheLimit) {
  for (const char* tls : {"starttls", "ldaps"}) {
    SCOPED_TRACE(tls);
    orvxia::testing::BrokenTlsDirectory broken(std::string(tls) == "starttls");
    ASSERT_TRUE(broken.ok());
    SaveSettings(slapd_->readerDn(), slapd_->readerPassword(), broken.port(), slapd_->base(), tls, slapd_->caFile());
    auto answer = std::async(std::launch::async, [] { return Run(std::chrono::seconds(2)); });
    // The answer the socket promises within a minute.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto checks = Checks(answer.get());
    SCOPED_TRACE(Dump(checks));
    ExpectOnlyChanged(checks, {{"directory-connection", "fail"},
                               {"base-dn", "skipped"},
                               {"objects", "skipped"},
                               {"group-membership", "skipped"},
                               {"password-coverage", "skipped"}});
    EXPECT_TRUE(Contains(checks.at("directory-connection").detail, "failed: get connection failed: directory TLS: "
                                                                   "handshake failed: "))
        << checks.at("directory-connection").detail;
    EXPECT_EQ(broken.connections(), 2);  // the refused one and its explanation
  }
}

TEST_F(ChecksTest, TheSocketAnswersRunChecksInEveryDeviceStatus) {
  // A user name that holds the frame delimiter cannot cut the answer.
  const std::string evil = "evil^^2552*1814^^x";
  WriteAll(Data("evil.ldif"), "dn: uid=evil,ou=people," + slapd_->base() +
                                  "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " + evil +
                                  "\ncn: e\nsn: x\nuidNumber: 5998\ngidNumber: 10000\nhomeDirectory: /home/e\n"
                                  "userPassword: Evil-cleartext-1\n\n");
  int status = -1;
  const std::string added = slapd_->Run("ldapadd -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -f " +
                                            Data("evil.ldif") + " 2>&1",
                                        &status);
  ASSERT_EQ(status, 0) << added;
  for (const char* status : {"init", "approved", "restricted", "device_signature_changed"}) {
    SCOPED_TRACE(status);
    RunningServer server(Data("checks.sock"), getIpcRouteMap(status));
    ASSERT_TRUE(server);
    RawClient client(Data("checks.sock"));
    const auto text = client.Call(R"({"action":"run_checks"})");
    ASSERT_TRUE(text);
    auto answer = ParseJson(*text);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["success"], true);
    Checks((*answer)["data"]);
    const Json names = (*answer)["data"]["coverage"]["unverifiable_users"]["cleartext"];
    EXPECT_NE(std::find(names.begin(), names.end(), Json("evil[delimiter]x")), names.end()) << names;
  }
  slapd_->Run("ldapdelete -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 'uid=evil,ou=people," +
              slapd_->base() + "' 2>&1");
}

}  // namespace
}  // namespace orvxia::ipc
