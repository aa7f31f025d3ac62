// The directory module against a real slapd seeded by the fixture tool.
#include <gtest/gtest.h>

#include <crypt.h>
#include <openssl/evp.h>

#include <set>
#include <sstream>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "crypto/keys.h"
#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "sync/password_work.h"
#include "sqlite/sqlite.h"
#include "srp/srp.h"
#include "unit/crypto_python.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "support/sandbox.h"
#include "support/slapd.h"

namespace orvxia::ldap {
namespace {

using orvxia::testing::Slapd;
using orvxia::testing::SlapdOptions;

Ldap InstanceFor(const Slapd& s, const std::string& bindDn, const std::string& password) {
  Config cfg;
  cfg.Remote = RemoteConfig{s.host(), s.base(), bindDn, password, s.port()};
  EXPECT_FALSE(SetInstance(cfg));
  return *GetInstance();
}

class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvxia::testing::SandboxRoot();
    slapd_ = new Slapd(SlapdOptions{.users = 1100});
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(slapd_->ok()) << slapd_->error(); }
  static Slapd* slapd_;
};
Slapd* DirectoryTest::slapd_ = nullptr;

const Data* FindOu(const std::vector<Data>& pds, const std::string& dn) {
  for (const auto& d : pds)
    if (d.OrgUnit == dn) return &d;
  return nullptr;
}

TEST_F(DirectoryTest, SnapshotPlacesEntriesAndDropsBuiltins) {
  const Ldap l = InstanceFor(*slapd_, slapd_->readerDn(), slapd_->readerPassword());
  auto snap = l.getDataFromLdap();
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  const auto& pds = *snap;
  ASSERT_FALSE(pds.empty());
  EXPECT_EQ(pds.front().OrgUnit, slapd_->base());
  // Every Data comes after its ancestors.
  for (size_t i = 0; i < pds.size(); ++i) {
    for (const auto& child : pds[i].Children) {
      bool later = false;
      for (size_t j = i + 1; j < pds.size(); ++j) later |= pds[j].OrgUnit == child;
      EXPECT_TRUE(later) << child;
    }
  }

  std::map<std::string, std::string> placedIn;  // user DN -> OU
  std::set<std::string> allMemberships;
  size_t users = 0;
  for (const auto& d : pds) {
    for (const auto& u : d.Users) {
      placedIn[u.EntryDN] = d.OrgUnit;
      ++users;
      allMemberships.insert(u.MemberOf.begin(), u.MemberOf.end());
      EXPECT_FALSE(u.UUID.empty());
      EXPECT_FALSE(u.EntryCSN.empty());
      EXPECT_EQ(u.EntryCSN.find('Z'), std::string::npos);
    }
    for (const auto& g : d.Groups) {
      EXPECT_NE(g.GroupName, "users");
      EXPECT_NE(g.GroupName, "Directory Clients");
      allMemberships.insert(g.Member.begin(), g.Member.end());
      allMemberships.insert(g.MemberOf.begin(), g.MemberOf.end());
    }
  }
  // Paging: the bulk users (more than one page) all arrive.
  size_t seedUsers = 0;
  for (const auto& u : slapd_->seed()["users"]) seedUsers += u["builtin"].get<bool>() ? 0 : 1;
  EXPECT_GT(seedUsers, 1000u);
  EXPECT_EQ(users, seedUsers);

  const auto* admin = slapd_->User("admin");
  const auto* adminPerson = slapd_->User("Admin");
  ASSERT_TRUE(admin && adminPerson);
  EXPECT_FALSE(placedIn.count((*admin)["dn"]));       // built-in name left out
  EXPECT_TRUE(placedIn.count((*adminPerson)["dn"]));  // "Admin" is another name
  // The DNs of skipped entries vanish from every membership list.
  EXPECT_FALSE(allMemberships.count((*admin)["dn"]));
  EXPECT_FALSE(allMemberships.count((*slapd_->Group("users"))["dn"]));
  EXPECT_FALSE(allMemberships.count((*slapd_->Group("Directory Clients"))["dn"]));

  // Deepest recorded OU: the user twelve levels down lands ten levels down.
  const auto* deep = slapd_->User("deepuser");
  const std::string deepOu = placedIn[(*deep)["dn"]];
  EXPECT_EQ(std::count(deepOu.begin(), deepOu.end(), ',') - 1, 10) << deepOu;
  // A user directly under the base lands in the base.
  EXPECT_EQ(placedIn[(*slapd_->User("grace"))["dn"]], slapd_->base());
  EXPECT_EQ(placedIn[(*slapd_->User("alice"))["dn"]], "ou=engineering,ou=people," + slapd_->base());

  // Nested groups: memberOf maintained on groups, member holds users and groups.
  const Data* groupsOu = FindOu(pds, "ou=groups," + slapd_->base());
  ASSERT_TRUE(groupsOu);
  bool sawDevelopers = false;
  for (const auto& g : groupsOu->Groups) {
    if (g.GroupName != "developers") continue;
    sawDevelopers = true;
    std::vector<std::string> want;
    for (const std::string dn : (*slapd_->Group("developers"))["memberOf"]) {
      if (dn != (*slapd_->Group("Directory Clients"))["dn"]) want.push_back(dn);
    }
    EXPECT_EQ(g.MemberOf, want);
    EXPECT_FALSE(g.Member.empty());
  }
  EXPECT_TRUE(sawDevelopers);
}

TEST_F(DirectoryTest, ConnectErrors) {
  struct Case {
    const char* name;
    std::string host, port, bindDn, password, prefix;
  } cases[] = {
      {"wrong password", slapd_->host(), slapd_->port(), slapd_->adminDn(), "wrong", "failed to bind ldap: "},
      {"empty password", slapd_->host(), slapd_->port(), slapd_->adminDn(), "", "failed to bind ldap: "},
      {"nothing listens", "127.0.0.1", "1", slapd_->adminDn(), "x", "get connection failed: "},
      {"port out of range", "127.0.0.1", "70000", slapd_->adminDn(), "x", "get connection failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = TryConnect(c.host, "dc=wrong", c.bindDn, c.password, c.port);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
    EXPECT_EQ(err.text().find("wrong\""), std::string::npos);  // never the password
  }
  EXPECT_EQ(TryConnect("127.0.0.1", "dc=x", "cn=y", "z", " 1").text(),
            "strconv.ParseInt: parsing \" 1\": invalid syntax");
  // A wrong base DN with good credentials still connects: only the bind is tested.
  EXPECT_FALSE(TryConnect(slapd_->host(), "dc=nowhere", slapd_->adminDn(), slapd_->adminPassword(), slapd_->port()));

  const Ldap bad = InstanceFor(*slapd_, slapd_->adminDn(), "wrong");
  auto snap = bad.getDataFromLdap();
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text().rfind("connect to ldap server failed: failed to bind ldap: ", 0), 0u);
}

TEST_F(DirectoryTest, PasswordWriteBack) {
  const auto* bob = slapd_->User("grace");  // a user no other test relies on
  ASSERT_TRUE(bob);
  const std::string uuid = (*bob)["entryUUID"];
  const std::string dn = (*bob)["dn"];
  DnGuidMaps().Put(dn, uuid);
  // crypt(3) SHA-512 of "New-pw-9" with a fixed salt, computed independently.
  int status = 0;
  const std::string hash =
      slapd_->Run("/usr/bin/python3 -W ignore -c \"import crypt; print(crypt.crypt('New-pw-9', '\\$6\\$saltsalt'), end='')\"", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(hash.rfind("$6$saltsalt$", 0), 0u) << hash;
  std::string nt;
  for (int i = 0; i < 16; ++i) nt += static_cast<char>(i);

  // The read-only identity is refused and nothing changes.
  const Ldap reader = InstanceFor(*slapd_, slapd_->readerDn(), slapd_->readerPassword());
  Error refused = reader.SetUserPassword(uuid, nt, hash);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text().rfind("failed to change password: ", 0), 0u) << refused.text();
  const std::string search = "ldapsearch -x -LLL -o ldif-wrap=no -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -b '" +
                             dn + "' -s base sambaNTPassword userPassword";
  const std::string before = slapd_->Run(search);
  EXPECT_NE(before.find(std::string((*bob)["sambaNTPassword"])), std::string::npos) << before;

  const Ldap admin = InstanceFor(*slapd_, slapd_->adminDn(), slapd_->adminPassword());
  ASSERT_FALSE(admin.SetUserPassword(uuid, nt, hash));
  EXPECT_NE(slapd_->Run(search).find("sambaNTPassword: 000102030405060708090a0b0c0d0e0f"), std::string::npos);
  // slapd checks the new {CRYPT} value with crypt(3).
  slapd_->Run("ldapwhoami -x -H \"$LDAP_URI\" -D '" + dn + "' -w New-pw-9", &status);
  EXPECT_EQ(status, 0);
  slapd_->Run("ldapwhoami -x -H \"$LDAP_URI\" -D '" + dn + "' -w Grace-pw-7 2>/dev/null", &status);
  EXPECT_NE(status, 0);

  // An unknown uuid writes nothing and succeeds.
  EXPECT_FALSE(admin.SetUserPassword("no-such-uuid", nt, hash));
}

}  // namespace
}  // namespace orvxia::ldap

// Password import against the seeded users: every scheme's derived values
// are recomputed here from the known cleartext passwords.

namespace orvxia::ldap {
namespace {

std::string Digest(const char* alg, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(alg), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The SRP password a client knowing the cleartext would derive.
std::string SrpPasswordFor(const std::string& type, const std::string& meta, const std::string& cleartext) {
  if (type == "SSHA") return base64::Encode(Digest("SHA1", cleartext + meta) + meta);
  if (type == "SMD5") return base64::Encode(Digest("MD5", cleartext + meta) + meta);
  if (type == "SHA") return base64::Encode(Digest("SHA1", cleartext));
  if (type == "MD5") return base64::Encode(Digest("MD5", cleartext));
  if (type == "CRYPT") {
    crypt_data data{};
    const char* h = crypt_r(cleartext.c_str(), meta.c_str(), &data);
    return h ? h : "";
  }
  return cleartext;  // RAW
}

TEST_F(DirectoryTest, PasswordImportPerScheme) {
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  // Tenant keys made by the independent side, taken in as at activation.
  auto ws = crypto::GenerateWSKeyPair();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  auto tenant = testing::RunCrossCheck({"tenant", ws->publicKeyString});
  ASSERT_TRUE(tenant.ok()) << tenant.out;
  const auto keys = nlohmann::json::parse(tenant.out);
  ASSERT_FALSE(crypto::DecodeAndStoreTenantKey(std::string(keys["NTAESKey"]), std::string(keys["NTRSAPrivateKey"]),
                                               std::string(keys["NTRSAPublicKey"])));

  const Ldap l = InstanceFor(*slapd_, slapd_->readerDn(), slapd_->readerPassword());
  auto snap = l.getDataFromLdap();
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  struct Want {
    const char* uid;
    const char* type;
  } wants[] = {{"alice", "SSHA"}, {"bob", "CRYPT"}, {"carol", "SMD5"}, {"dave", "MD5"},
               {"erin", "SHA"},   {"frank", "RAW"}, {"henry", "CRYPT"}};
  std::string srpInput;  // uuid \t srp password \t salt, for the independent verifier
  std::vector<std::string> verifiers;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.uid);
    const auto* seed = slapd_->User(w.uid);
    ASSERT_TRUE(seed);
    User* u = nullptr;
    for (auto& d : *snap)
      for (auto& cand : d.Users)
        if (cand.EntryDN == (*seed)["dn"]) u = &cand;
    ASSERT_TRUE(u);
    const std::string rawNt = u->NTPassword;
    ASSERT_FALSE(sync::GetUserPassword(u));
    EXPECT_EQ(u->HashType, w.type);
    const std::string srpPassword = SrpPasswordFor(u->HashType, u->HashMeta, (*seed)["cleartext"]);
    // The SRP password is the stored hash without its tag.
    const std::string stored = (*seed)["userPassword"];
    EXPECT_EQ(stored.substr(stored.size() - srpPassword.size()), srpPassword);
    EXPECT_EQ(u->SRPSalt.size(), 64u);
    EXPECT_NE(u->SRPVerifier.rfind("00", 0), 0u);
    srpInput += u->UUID + "\t" + srpPassword + "\t" + u->SRPSalt + "\n";
    verifiers.push_back(u->SRPVerifier);
    // The NT envelope opens, with the tenant private key, to the directory's NT hash.
    if (!rawNt.empty()) {
      auto opened = crypto::DecodeUserPassword(u->NTPassword, u->AESKey, true);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      std::string upper = rawNt;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(base64::Encode(std::string_view(opened->userPassword.data(), opened->userPassword.size())), upper);
    }
  }
  // Verifiers equal pow(g, x, N) computed by the independent side.
  const std::string n = srp::KnownGroups().at(srp::RFC5054Group2048).n.Hex();
  auto check = testing::RunCrossCheck({"srp", n, "2"}, srpInput);
  ASSERT_TRUE(check.ok()) << check.out;
  std::istringstream lines(check.out);
  for (const auto& v : verifiers) {
    std::string x, want;
    lines >> x >> want;
    // Ours has two digits per byte; the other side prints no leading zero.
    EXPECT_EQ(v.size() % 2, 0u);
    EXPECT_EQ(v.substr(v.find_first_not_of('0')), want);
  }

  // A stored salt is used again and gives the same verifier.
  User again, fresh;
  for (auto& d : *snap)
    for (auto& cand : d.Users)
      if (cand.Name == "alice") again = cand;
  auto second = l.getDataFromLdap();
  ASSERT_TRUE(second.ok());
  for (auto& d : *second)
    for (auto& cand : d.Users)
      if (cand.Name == "alice") fresh = cand;
  const std::string uuid = again.UUID;
  auto store = sqlite::GetInstance();
  ASSERT_FALSE(store->UpdateLocalEntryCSN("user", uuid, "", "", "1"));
  ASSERT_FALSE(store->UpdateSrpSalt(uuid, again.SRPSalt));
  ASSERT_FALSE(sync::GetUserPassword(&fresh));
  EXPECT_EQ(fresh.SRPSalt, again.SRPSalt);
  EXPECT_EQ(fresh.SRPVerifier, again.SRPVerifier);

  // A user without a stored value is only a warning and carries no NT hash.
  User nopass;
  nopass.Name = "nopass";
  nopass.NTPassword = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_FALSE(sync::GetUserPassword(&nopass));
  EXPECT_EQ(nopass.NTPassword, "");
  EXPECT_EQ(nopass.SRPVerifier, "");
  // A malformed value ends the import with its error.
  User broken;
  broken.Name = "broken";
  broken.UUID = "u-broken";
  broken.Password = "{CRYPT}abJnggxhB/yJU";
  EXPECT_EQ(sync::GetUserPassword(&broken).text(), "parse ldap hash password failed: invalid password format");
  EXPECT_EQ(broken.HashType, "CRYPT");
  User empty;
  empty.Name = "md5only";
  empty.UUID = "u-md5";
  empty.Password = "{MD5}";
  EXPECT_EQ(sync::GetUserPassword(&empty).text(),
            "get user(md5only) SRP salt and verifier failed: uuid(u-md5) and password are required");
}

}  // namespace
}  // namespace orvxia::ldap
