// set_ldap_info with a real bind against the seeded slapd.
#include <gtest/gtest.h>

#include <signal.h>

#include "ldap/config.h"
#include "ipc/actions.h"
#include "support/slapd.h"
#include "unit/ipc_test_support.h"

namespace orvxia::ipc {
namespace {

using orvxia::testing::FileMode;
using orvxia::testing::ReadAll;
using orvxia::testing::Slapd;
using testing::LogMark;
using testing::RawClient;
using testing::RunningServer;
using testing::TestLogPath;

// Sends set_ldap_info requests through the agent's socket and lets the handler test the proposed
// settings with a real bind. In both tests the first case must succeed and write the config file,
// and every later one is refused and must leave that file byte for byte the same. The order of the
// cases therefore matters. One slapd without TLS options is shared by the suite, and the TLS test
// starts two more of its own. Passwords are searched for in the log of the entire run at the end.
class SetLdapInfoSlapd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestLogPath();
    slapd_ = new Slapd();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(slapd_->ok()) << slapd_->error(); }
  static Slapd* slapd_;
};
Slapd* SetLdapInfoSlapd::slapd_ = nullptr;

// A set_ldap_info request; `extra` members (tls, cafile) join the data.
std::string LdapInfoRequest(const std::string& host, const std::string& base, const std::string& binddn,
                            const std::string& password, const std::string& port, Json extra = Json::object()) {
  // The extra members go in first, so the five fixed ones win if a name occurs twice.
  Json data = std::move(extra);
  data["host"] = host;
  data["basedn"] = base;
  data["binddn"] = binddn;
  data["password"] = password;
  data["port"] = port;
  Json req = Json::object();
  req["action"] = "set_ldap_info";
  req["data"] = data;
  return DumpJson(req);
}

std::string Request(const Slapd& s, const std::string& binddn, const std::string& password, const std::string& port) {
  return LdapInfoRequest(s.host(), s.base(), binddn, password, port);
}

TEST_F(SetLdapInfoSlapd, ABindThatSucceedsIsSavedAndARefusedOneChangesNothing) {
  const Slapd& s = *slapd_;
  const std::string path = utils::GetDataFolder("config");
  // Without an old file, what is read after the first case must have been written by it.
  ASSERT_FALSE(utils::RemoveAll(path));
  RunningServer server(utils::GetDataFolder("slapd.sock"), getIpcRouteMap("init"));
  ASSERT_TRUE(server);
  // The client gets the same general answer for a bad password, an unknown DN and a bad port; the
  // cause goes to the log alone.
  const std::string refused = R"({"success":false,"data":{"code":2,"reason":"request error"}})";
  struct Case {
    std::string name, binddn, password, port, answer;
  } cases[] = {
      {"reader bind", s.readerDn(), s.readerPassword(), s.port(), R"({"success":true,"data":{}})"},
      {"wrong password", s.adminDn(), "Wrong-Pw-9876", s.port(), refused},
      {"unknown bind DN", "cn=nobody," + s.base(), s.adminPassword(), s.port(), refused},
      {"port that is no number", s.adminDn(), s.adminPassword(), s.port() + "x", refused},
  };
  // Spans all cases for the password search at the end, while the `mark` inside the loop covers
  // one case.
  LogMark all;
  // Also serves as the flag for the first case: while it is empty, the loop expects a successful
  // save. A refused case placed first would break this.
  std::string saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark;
    RawClient client(utils::GetDataFolder("slapd.sock"));
    EXPECT_EQ(client.Call(Request(s, c.binddn, c.password, c.port)), c.answer);
    if (saved.empty()) {
      // The first case saved the settings that were tested.
      saved = ReadAll(path);
      ldap::Config cfg;
      // Parsed with the product's own reader, so the check covers the values that would be loaded
      // later, not just the text.
      ASSERT_FALSE(ldap::UnmarshalConfig(saved, &cfg));
      EXPECT_EQ(cfg.Remote.Host, s.host());
      EXPECT_EQ(cfg.Remote.BaseDN, s.base());
      EXPECT_EQ(cfg.Remote.BindDN, s.readerDn());
      EXPECT_EQ(cfg.Remote.Password, s.readerPassword());
      EXPECT_EQ(cfg.Remote.Port, s.port());
      // The file contains the bind password, so only its owner may read or write it.
      EXPECT_EQ(FileMode(path), 0600u);
    } else {
      EXPECT_NE(mark.Text().find("level=warning msg=\"connect to ldap server failed: "), std::string::npos)
          << mark.Text();
      EXPECT_EQ(ReadAll(path), saved);  // the earlier settings stay as they were
    }
  }
  // Includes the wrong password: a refused bind must not reveal what was tried.
  for (const std::string& secret : {s.readerPassword(), s.adminPassword(), std::string("Wrong-Pw-9876")}) {
    EXPECT_EQ(all.Text().find(secret), std::string::npos) << "a bind password reached the log";
  }
}

std::string TlsRequest(const std::string& host, const std::string& base, const std::string& binddn,
                       const std::string& password, const std::string& port, const std::string& tls,
                       const std::string& cafile) {
  // Both members are always sent, so a case without a CA file passes an empty string instead of
  // leaving the member out.
  Json extra = Json::object();
  extra["tls"] = tls;
  extra["cafile"] = cafile;
  return LdapInfoRequest(host, base, binddn, password, port, std::move(extra));
}

TEST_F(SetLdapInfoSlapd, TheTestBindUsesTheProposedTlsAndARefusedLinkChangesNothing) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the agent
  Slapd tls(orvxia::testing::SlapdOptions{.tls = true});
  ASSERT_TRUE(tls.ok()) << tls.error();
  Slapd otherName(orvxia::testing::SlapdOptions{.tls = true, .tlsNames = "directory.invalid"});
  ASSERT_TRUE(otherName.ok()) << otherName.error();
  const Slapd& plain = *slapd_;
  const std::string path = utils::GetDataFolder("config");
  ASSERT_FALSE(utils::RemoveAll(path));
  RunningServer server(utils::GetDataFolder("slapd.sock"), getIpcRouteMap("init"));
  ASSERT_TRUE(server);
  const std::string ok = R"({"success":true,"data":{}})";
  const std::string refused = R"({"success":false,"data":{"code":2,"reason":"request error"}})";
  // The port is separate from the server because a TLS slapd has two: one for plain LDAP and
  // StartTLS, one for LDAPS. Mixing them up on purpose gives the "spoken to in plain" case.
  struct Case {
    std::string name;
    const Slapd* server;
    std::string port, tls, cafile, answer, logged;
  } cases[] = {
      {"StartTLS with the CA file", &tls, tls.port(), "starttls", tls.caFile(), ok, ""},
      {"unknown CA", &tls, tls.ldapsPort(), "ldaps", otherName.caFile(), refused,
       "directory TLS: certificate verify failed: "},
      {"name mismatch", &otherName, otherName.ldapsPort(), "ldaps", otherName.caFile(), refused,
       "directory TLS: certificate verify failed: certificate does not match the host 127.0.0.1"},
      {"server without StartTLS", &plain, plain.port(), "starttls", tls.caFile(), refused,
       "directory TLS: StartTLS refused by the server: "},
      {"LDAPS port spoken to in plain", &tls, tls.ldapsPort(), "none", "", refused, "failed to bind ldap: "},
      {"unknown link kind", &tls, tls.port(), "TLS", "", R"({"success":false,"data":{"code":2,"reason":"tls is invalid"}})",
       "ldap server's tls(TLS) is invalid"},
  };
  LogMark all;
  // As in the test above, empty means that the accepted case is still to come, so StartTLS with
  // the right CA has to stay first.
  std::string saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark;
    RawClient client(utils::GetDataFolder("slapd.sock"));
    // Each case binds with valid reader credentials of its server, so a refusal can only come from
    // the link settings.
    EXPECT_EQ(client.Call(TlsRequest(c.server->host(), c.server->base(), c.server->readerDn(),
                                     c.server->readerPassword(), c.port, c.tls, c.cafile)),
              c.answer);
    if (saved.empty()) {
      saved = ReadAll(path);
      ldap::Config cfg;
      ASSERT_FALSE(ldap::UnmarshalConfig(saved, &cfg));
      // The link kind and CA file must be stored with the rest, or later connections would not use
      // the link that was tested.
      EXPECT_EQ(cfg.Remote.Tls, "starttls");
      EXPECT_EQ(cfg.Remote.CaFile, tls.caFile());
      EXPECT_EQ(cfg.Remote.Port, tls.port());
      EXPECT_EQ(FileMode(path), 0600u);
    } else {
      // A substring match: entries ending in a colon and a space leave the library's or server's
      // own wording open.
      EXPECT_NE(mark.Text().find(c.logged), std::string::npos) << mark.Text();
      EXPECT_EQ(ReadAll(path), saved);  // the earlier settings stay as they were
    }
  }
  // The list type is spelled out because the pointers differ in constness, and a bare braced list
  // could not deduce one type. Reader passwords suffice here, as no case uses the admin account.
  for (const Slapd* s : std::initializer_list<const Slapd*>{&tls, &otherName, &plain}) {
    EXPECT_EQ(all.Text().find(s->readerPassword()), std::string::npos) << "a bind password reached the log";
  }
}

}  // namespace
}  // namespace orvxia::ipc
