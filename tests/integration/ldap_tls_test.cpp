// The directory over LDAPS and StartTLS against slapd fixtures with a
// throw-away CA; waits on a directory that stopped answering.
#include <gtest/gtest.h>

#include <ldap.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "support/broken_tls.h"
#include "support/sandbox.h"
#include "support/slapd.h"

namespace orvxia::ldap {
namespace {

using orvxia::testing::Slapd;
using orvxia::testing::SlapdOptions;

class DirectoryTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the agent: a peer that closes a socket must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    orvxia::testing::SandboxRoot();
    tls_ = new Slapd(SlapdOptions{.users = 1100, .tls = true});
    // Its certificate names another host; its CA is unknown to tls_.
    otherName_ = new Slapd(SlapdOptions{.tls = true, .tlsNames = "directory.invalid"});
    // Names another host, but its common name is the address the tests dial.
    ourCommonName_ =
        new Slapd(SlapdOptions{.tls = true, .tlsNames = "directory.invalid", .tlsCommonName = "127.0.0.1"});
    plain_ = new Slapd();
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete otherName_;
    delete ourCommonName_;
    delete plain_;
    tls_ = otherName_ = ourCommonName_ = plain_ = nullptr;
  }
  void SetUp() override {
    for (Slapd* s : {tls_, otherName_, ourCommonName_, plain_}) ASSERT_TRUE(s->ok()) << s->error();
  }
  void TearDown() override { SetDirectoryTimeLimit(std::chrono::minutes(2)); }

  static Ldap Instance(const Slapd& s, TlsMode tls, const std::string& port, const std::string& cafile,
                       const std::string& bindDn, const std::string& password) {
    Config cfg;
    cfg.Remote = RemoteConfig{s.host(), s.base(), bindDn, password, port, TlsModeName(tls), cafile};
    EXPECT_FALSE(SetInstance(cfg));
    return *GetInstance();
  }
  static Ldap Reader(const Slapd& s, TlsMode tls, const std::string& port, const std::string& cafile) {
    return Instance(s, tls, port, cafile, s.readerDn(), s.readerPassword());
  }

  static Slapd* tls_;
  static Slapd* otherName_;
  static Slapd* ourCommonName_;
  static Slapd* plain_;
};
Slapd* DirectoryTlsTest::tls_ = nullptr;
Slapd* DirectoryTlsTest::otherName_ = nullptr;
Slapd* DirectoryTlsTest::ourCommonName_ = nullptr;
Slapd* DirectoryTlsTest::plain_ = nullptr;

std::multiset<std::string> UserUuids(const std::vector<Data>& pds) {
  std::multiset<std::string> out;
  for (const auto& d : pds) {
    for (const auto& u : d.Users) out.insert(u.UUID + " " + u.EntryDN + " " + u.EntryCSN);
  }
  return out;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(DirectoryTlsTest, SnapshotOverLdapsAndStartTlsEqualsThePlainOne) {
  auto plain = Reader(*tls_, TlsMode::None, tls_->port(), "").getDataFromLdap();
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  const auto want = UserUuids(*plain);
  EXPECT_GT(want.size(), 1000u);  // more than one page
  struct Case {
    const char* name;
    TlsMode tls;
    std::string port;
  } cases[] = {{"LDAPS", TlsMode::Ldaps, tls_->ldapsPort()}, {"StartTLS", TlsMode::StartTls, tls_->port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = Reader(*tls_, c.tls, c.port, tls_->caFile()).getDataFromLdap();
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    EXPECT_EQ(UserUuids(*snap), want);
    EXPECT_EQ(snap->size(), plain->size());
  }
}

TEST_F(DirectoryTlsTest, SessionsUseTcpKeepAlive) {
  for (auto [tls, port] : {std::pair{TlsMode::None, tls_->port()}, std::pair{TlsMode::Ldaps, tls_->ldapsPort()},
                           std::pair{TlsMode::StartTls, tls_->port()}}) {
    SCOPED_TRACE(TlsModeName(tls));
    auto session = Reader(*tls_, tls, port, tls_->caFile()).Connect();
    ASSERT_TRUE(session.ok()) << session.error().text();
    int fd = -1;
    ASSERT_EQ(ldap_get_option(session->handle(), LDAP_OPT_DESC, &fd), LDAP_OPT_SUCCESS);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
}

TEST_F(DirectoryTlsTest, EmptyCaFileMeansTheTrustStoreAsSslCertFileSays) {
  {
    ScopedEnv env("SSL_CERT_FILE", tls_->caFile().c_str());
    EXPECT_FALSE(TryConnect("127.0.0.1", tls_->base(), tls_->readerDn(), tls_->readerPassword(), tls_->ldapsPort(),
                            "ldaps", ""));
    EXPECT_FALSE(TryConnect("127.0.0.1", tls_->base(), tls_->readerDn(), tls_->readerPassword(), tls_->port(),
                            "starttls", ""));
  }
  // The system's trust store does not know the throw-away CA.
  ScopedEnv env("SSL_CERT_FILE", nullptr);
  const Error err =
      TryConnect("127.0.0.1", tls_->base(), tls_->readerDn(), tls_->readerPassword(), tls_->ldapsPort(), "ldaps", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("get connection failed: directory TLS: certificate verify failed: ", 0), 0u) << err.text();
}

TEST_F(DirectoryTlsTest, RefusedLinksNameTheirCause) {
  const std::string missing = tls_->dir() + "/no-such-ca.pem";
  struct Case {
    const char* name;
    const Slapd* server;
    std::string port, tls, cafile, prefix;
  } cases[] = {
      {"unknown CA over LDAPS", tls_, tls_->ldapsPort(), "ldaps", otherName_->caFile(),
       "get connection failed: directory TLS: certificate verify failed: unable to get local issuer certificate"},
      {"unknown CA over StartTLS", tls_, tls_->port(), "starttls", otherName_->caFile(),
       "get connection failed: directory TLS: certificate verify failed: unable to get local issuer certificate"},
      {"name mismatch over LDAPS", otherName_, otherName_->ldapsPort(), "ldaps", otherName_->caFile(),
       "get connection failed: directory TLS: certificate verify failed: certificate does not match the host "
       "127.0.0.1"},
      {"name mismatch over StartTLS", otherName_, otherName_->port(), "starttls", otherName_->caFile(),
       "get connection failed: directory TLS: certificate verify failed: certificate does not match the host "
       "127.0.0.1"},
      // Alternative names decide when there are any, as OpenSSL checks names.
      {"alternative names for another host, the common name ours, over LDAPS", ourCommonName_,
       ourCommonName_->ldapsPort(), "ldaps", ourCommonName_->caFile(),
       "get connection failed: directory TLS: certificate verify failed: certificate does not match the host "
       "127.0.0.1"},
      {"alternative names for another host, the common name ours, over StartTLS", ourCommonName_,
       ourCommonName_->port(), "starttls", ourCommonName_->caFile(),
       "get connection failed: directory TLS: certificate verify failed: certificate does not match the host "
       "127.0.0.1"},
      {"server without StartTLS", plain_, plain_->port(), "starttls", tls_->caFile(),
       "get connection failed: directory TLS: StartTLS refused by the server: LDAP Result Code"},
      {"LDAPS port spoken to in plain", tls_, tls_->ldapsPort(), "none", "", "failed to bind ldap: "},
      {"StartTLS on the LDAPS port", tls_, tls_->ldapsPort(), "starttls", tls_->caFile(), "get connection failed: "},
      {"LDAPS on the plain port", tls_, tls_->port(), "ldaps", tls_->caFile(),
       "get connection failed: directory TLS: handshake failed: "},
      {"CA file missing", tls_, tls_->ldapsPort(), "ldaps", missing,
       "get connection failed: directory TLS: cannot read the CA file \"" + missing + "\": "},
      {"CA file that holds no certificate", tls_, tls_->ldapsPort(), "ldaps", tls_->dir() + "/seed.ldif",
       "get connection failed: directory TLS: "},
      {"unknown link kind", tls_, tls_->port(), "LDAPS", "", "tls(LDAPS) is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = TryConnect(c.server->host(), c.server->base(), c.server->readerDn(), c.server->readerPassword(),
                                 c.port, c.tls, c.cafile);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
    EXPECT_EQ(err.text().find(c.server->readerPassword()), std::string::npos);
  }
  // The same settings with the right CA (or the right port) work.
  EXPECT_FALSE(TryConnect("127.0.0.1", "", tls_->readerDn(), tls_->readerPassword(), tls_->ldapsPort(), "ldaps",
                          tls_->caFile()));
  EXPECT_FALSE(TryConnect("127.0.0.1", "", tls_->readerDn(), tls_->readerPassword(), tls_->port(), "starttls",
                          tls_->caFile()));
  // libldap checks "localhost" as the machine's own name: the refusal says so.
  const Error local =
      TryConnect("localhost", "", tls_->readerDn(), tls_->readerPassword(), tls_->port(), "starttls", tls_->caFile());
  ASSERT_TRUE(local);
  EXPECT_NE(local.text().find("certificate verify failed: the directory library checks the name localhost as this "
                              "machine's name"),
            std::string::npos)
      << local.text();
}

// Single quotes for a shell command line.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The host's LDAP client settings, which libldap reads once at its first use
// in a process, cannot switch off what the agent demands of the directory's
// certificate. Each case starts its connections in child processes with the
// case's environment, working folder and HOME (nothing else of the test's
// environment: no SSL_CERT_FILE, so the trust store is the system's).
TEST_F(DirectoryTlsTest, TheHostsLdapClientSettingsCannotWeakenTheLink) {
  // What a host may say to make any certificate pass: no name or
  // certificate check, the directory's CA as the trust anchor, old TLS.
  const std::string caDir = tls_->caFile().substr(0, tls_->caFile().rfind('/'));
  const std::string weak = "TLS_REQSAN never\nTLS_REQCERT never\nTLS_CACERT " + tls_->caFile() +
                           "\nTLS_CACERTDIR " + caDir + "\nTLS_PROTOCOL_MIN 3.1\n";
  const std::vector<std::string> weakEnv = {"LDAPTLS_CACERT=" + tls_->caFile(), "LDAPTLS_CACERTDIR=" + caDir};
  struct Case {
    const char* name;
    std::vector<std::string> env;  // NAME=VALUE; {dir} is the case's folder
    std::string file;              // where `text` goes, under the case's folder
    std::string text;
  } cases[] = {
      {"LDAPTLS_REQSAN=never", {"LDAPTLS_REQSAN=never"}, "", ""},
      {"LDAPTLS_REQCERT=never", {"LDAPTLS_REQCERT=never"}, "", ""},
      {"LDAPCONF naming a file", {"LDAPCONF={dir}/weak.conf"}, "weak.conf", weak},
      {"ldaprc in the working folder", {}, "work/ldaprc", weak},
      {"ldaprc in HOME", {}, "home/ldaprc", weak},
      {".ldaprc in HOME", {}, "home/.ldaprc", weak},
      {"LDAPRC naming a file in HOME", {"LDAPRC=weak-ldaprc"}, "home/weak-ldaprc", weak},
      // The agent's trust is its settings' CA file or the trust store alone:
      // a pin meant for the host's own tools does not refuse the directory.
      {"a key pin of another key", {"LDAPCONF={dir}/pin.conf"}, "pin.conf",
       "TLS_PEERKEY_HASH sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"},
  };
  const std::string misnamed =
      "get connection failed: directory TLS: certificate verify failed: certificate does not match the host 127.0.0.1";
  const std::string untrusted = "get connection failed: directory TLS: certificate verify failed: ";
  struct Attempt {
    const char* name;
    const Slapd* server;
    std::string port, tls, cafile, want;  // want: the answer, or the start of the error
  } attempts[] = {
      {"another host's certificate over LDAPS", otherName_, otherName_->ldapsPort(), "ldaps", otherName_->caFile(),
       misnamed},
      {"another host's certificate over StartTLS", otherName_, otherName_->port(), "starttls", otherName_->caFile(),
       misnamed},
      {"the trust store without the CA over LDAPS", tls_, tls_->ldapsPort(), "ldaps", "", untrusted},
      {"the trust store without the CA over StartTLS", tls_, tls_->port(), "starttls", "", untrusted},
      {"the right CA over LDAPS", tls_, tls_->ldapsPort(), "ldaps", tls_->caFile(), "ok"},
      {"the right CA over StartTLS", tls_, tls_->port(), "starttls", tls_->caFile(), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = orvxia::testing::MakeTempDir("orvxia-ldaprc");
    ASSERT_EQ(::mkdir((dir + "/home").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/work").c_str(), 0700), 0);
    if (!c.file.empty()) orvxia::testing::WriteAll(dir + "/" + c.file, c.text);
    std::string env = "env -i PATH=/usr/bin:/bin HOME=" + Quoted(dir + "/home") +
                      " ORVXIA_ROOT=" + Quoted(orvxia::testing::SandboxRoot());
    std::vector<std::string> vars = c.env;
    if (c.text.empty()) vars.insert(vars.end(), weakEnv.begin(), weakEnv.end());
    for (std::string v : vars) {
      if (const size_t at = v.find("{dir}"); at != std::string::npos) v.replace(at, 5, dir);
      env += " " + Quoted(v);
    }
    for (const auto& a : attempts) {
      SCOPED_TRACE(a.name);
      int status = -1;
      const std::string out = orvxia::testing::Capture(
          "cd " + Quoted(dir + "/work") + " && " + env + " " + LDAP_TLS_PROBE + " " + Quoted(a.server->host()) + " " +
              a.port + " " + a.tls + " " + Quoted(a.cafile) + " " + Quoted(a.server->readerDn()) + " " +
              Quoted(a.server->readerPassword()) + " 2>&1",
          &status);
      ASSERT_EQ(status, 0) << out;
      const std::string answer = out.substr(0, out.find('\n'));
      if (a.want == "ok") {
        EXPECT_EQ(answer, "ok");
      } else {
        EXPECT_EQ(answer.rfind(a.want, 0), 0u) << answer;
      }
    }
    orvxia::testing::RemoveTree(dir);
  }
}

TEST_F(DirectoryTlsTest, PasswordWriteBackOverStartTls) {
  const auto* grace = tls_->User("grace");
  ASSERT_TRUE(grace);
  const std::string uuid = (*grace)["entryUUID"];
  const std::string dn = (*grace)["dn"];
  DnGuidMaps().Put(dn, uuid);
  int status = 0;
  const std::string hash = tls_->Run(
      "/usr/bin/python3 -W ignore -c \"import crypt; print(crypt.crypt('Tls-pw-4', '\\$6\\$tlssalt'), end='')\"",
      &status);
  ASSERT_EQ(status, 0);
  std::string nt(16, '\x7f');
  const Ldap admin = Instance(*tls_, TlsMode::StartTls, tls_->port(), tls_->caFile(), tls_->adminDn(),
                              tls_->adminPassword());
  ASSERT_FALSE(admin.SetUserPassword(uuid, nt, hash));
  // The new password binds, over LDAPS too; the old one no longer does.
  const std::string env = "LDAPTLS_CACERT='" + tls_->caFile() + "' LDAPTLS_REQCERT=demand ";
  tls_->Run(env + "ldapwhoami -x -H ldaps://127.0.0.1:" + tls_->ldapsPort() + " -D '" + dn + "' -w Tls-pw-4", &status);
  EXPECT_EQ(status, 0);
  tls_->Run(env + "ldapwhoami -x -H \"$LDAP_URI\" -D '" + dn + "' -w Grace-pw-7 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(TryConnect("127.0.0.1", "", dn, "Tls-pw-4", tls_->port(), "starttls", tls_->caFile()));
}

// Stops a process for the lifetime of the object. SIGSTOP takes effect
// asynchronously: wait (bounded) until the process is seen stopped.
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) {
    EXPECT_GT(pid_, 0);
    EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    bool stopped = false;
    for (int i = 0; i < 500 && !stopped; ++i) {
      stopped = orvxia::testing::ReadAll("/proc/" + std::to_string(pid_) + "/status").find("State:\tT") !=
                std::string::npos;
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped);
  }
  ~Stopped() { ::kill(pid_, SIGCONT); }

 private:
  int pid_;
};

TEST_F(DirectoryTlsTest, ADirectoryThatStopsAnsweringEndsTheOperation) {
  SetDirectoryTimeLimit(std::chrono::seconds(2));
  struct Case {
    const char* name;
    TlsMode tls;
    std::string port;
  } cases[] = {{"plain", TlsMode::None, tls_->port()},
               {"LDAPS", TlsMode::Ldaps, tls_->ldapsPort()},
               {"StartTLS", TlsMode::StartTls, tls_->port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ldap l = Reader(*tls_, c.tls, c.port, tls_->caFile());
    // Stopped before the connection: the handshake or the bind waits.
    {
      Stopped stop(tls_->pid());
      auto snap = l.getDataFromLdap();
      ASSERT_FALSE(snap.ok());
      EXPECT_EQ(snap.error().text().rfind("connect to ldap server failed: ", 0), 0u) << snap.error().text();
    }
    // Stopped after the bind: the search waits.
    auto session = l.Connect();
    ASSERT_TRUE(session.ok()) << session.error().text();
    {
      Stopped stop(tls_->pid());
      auto snap = l.generateData(l.BaseDn, *session);
      ASSERT_FALSE(snap.ok());
      EXPECT_TRUE(snap.error().Is(ErrDirectoryTimeout)) << snap.error().text();
      EXPECT_NE(snap.error().text().find("no answer from the directory within 2s"), std::string::npos)
          << snap.error().text();
    }
    // Answering again: the next operation works.
    auto again = l.getDataFromLdap();
    EXPECT_TRUE(again.ok()) << again.error().text();
  }
  // The write-back waits too.
  const auto* grace = tls_->User("grace");
  DnGuidMaps().Put((*grace)["dn"], (*grace)["entryUUID"]);
  const Ldap admin =
      Instance(*tls_, TlsMode::None, tls_->port(), "", tls_->adminDn(), tls_->adminPassword());
  auto session = admin.Connect();  // warm: the stop below hits the modify's own connection
  ASSERT_TRUE(session.ok());
  Stopped stop(tls_->pid());
  const Error err = admin.SetUserPassword((*grace)["entryUUID"], std::string(16, 'a'), "$6$x$y");
  ASSERT_TRUE(err);
}

TEST_F(DirectoryTlsTest, TheAbortSignalEndsAWait) {
  SetDirectoryTimeLimit(std::chrono::minutes(10));  // only the abort can end the waits below
  const Ldap l = Reader(*tls_, TlsMode::StartTls, tls_->port(), tls_->caFile());
  auto abort = std::make_shared<AbortSignal>();
  auto session = l.Connect(abort);
  ASSERT_TRUE(session.ok()) << session.error().text();
  Stopped stop(tls_->pid());
  std::thread raiser([abort] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort->Raise();
  });
  auto snap = l.generateData(l.BaseDn, *session);
  raiser.join();
  ASSERT_FALSE(snap.ok());
  EXPECT_TRUE(snap.error().Is(ErrDirectoryAborted)) << snap.error().text();
  // Raised before the connection: nothing is dialled.
  auto late = l.Connect(abort);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDirectoryAborted)) << late.error().text();
}

// A refused handshake is explained over a second connection, which ends
// with the first one's abort signal.
TEST_F(DirectoryTlsTest, TheExplanationOfARefusalEndsWithTheAbortSignal) {
  SetDirectoryTimeLimit(std::chrono::seconds(90));  // beyond the wait below: only the abort ends it
  for (const TlsMode tls : {TlsMode::StartTls, TlsMode::Ldaps}) {
    SCOPED_TRACE(TlsModeName(tls));
    orvxia::testing::BrokenTlsDirectory broken(tls == TlsMode::StartTls);
    ASSERT_TRUE(broken.ok());
    Ldap l;
    l.Host = "127.0.0.1";
    l.Port = std::stoi(broken.port());
    l.Tls = tls;
    l.CaFile = tls_->caFile();
    l.BindDn = tls_->readerDn();
    l.Password = tls_->readerPassword();
    auto abort = std::make_shared<AbortSignal>();
    auto connected = std::async(std::launch::async, [&l, abort] { return l.Connect(abort); });
    // Raised once the explaining connection is there (bounded wait).
    for (int i = 0; i < 1000 && broken.connections() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(broken.connections(), 2);
    abort->Raise();
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto session = connected.get();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().text().rfind("get connection failed: directory TLS: handshake failed: ", 0), 0u)
        << session.error().text();
  }
}

}  // namespace
}  // namespace orvxia::ldap
