// Directory module without a server: settings file, port parsing, attribute
// mapping, OU tree building, domain names, name maps and loop detection.
#include <gtest/gtest.h>

#include "ldap/config.h"
#include "ldap/ldap.h"
#include "base/base64.h"
#include "ldap/name_maps.h"
#include "ldap/password_parse.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::ldap {
namespace {

using orvxia::testing::FileMode;
using orvxia::testing::ReadAll;
using orvxia::testing::SandboxRoot;
using orvxia::testing::WriteAll;

// Error converts to true when it holds a failure, so ASSERT_FALSE around a call throughout these
// tests means that the call succeeded.
class ConfigFile : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so no test goes on without its
  // data folder.
  void SetUp() override {
    SandboxRoot();
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  }
};

TEST_F(ConfigFile, ExactFormAndRoundTrip) {
  ASSERT_FALSE(CreateConfig("ldap.example.com", "dc=a&b,dc=com", "cn=<admin>", "p\"w", "389"));
  const std::string path = utils::GetDataFolder("config");
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "    \"remote\": {\n"
            "        \"host\": \"ldap.example.com\",\n"
            "        \"basedn\": \"dc=a\\u0026b,dc=com\",\n"
            "        \"binddn\": \"cn=\\u003cadmin\\u003e\",\n"
            "        \"password\": \"p\\\"w\",\n"
            "        \"port\": \"389\"\n"
            "    },\n"
            "    \"period\": 90,\n"
            "    \"IsLoaded\": false\n"
            "}");
  // The bind password stands in the file as readable text, so only the owner gets read and write
  // access.
  EXPECT_EQ(FileMode(path), 0600u);
  Config cfg;
  ASSERT_FALSE(LoadConfig(&cfg));
  EXPECT_EQ(cfg.Remote.Host, "ldap.example.com");
  EXPECT_EQ(cfg.Remote.BaseDN, "dc=a&b,dc=com");
  EXPECT_EQ(cfg.Remote.BindDN, "cn=<admin>");
  EXPECT_EQ(cfg.Remote.Password, "p\"w");
  EXPECT_EQ(cfg.Remote.Port, "389");
  EXPECT_EQ(cfg.SyncPeriod, 90);
  EXPECT_FALSE(cfg.IsLoaded);
  ASSERT_FALSE(RemoveConfig());
  ASSERT_FALSE(RemoveConfig());  // a missing file is no error
  // After the removal the load has to fail while reading, which has its own prefix; DecodingRules
  // expects a different one for a file that is there but cannot be parsed.
  Error err = LoadConfig(&cfg);
  ASSERT_TRUE(err);
  // rfind with position 0 can only match at the very start, so this is a "starts with" test that
  // leaves the rest of the message open.
  EXPECT_EQ(err.text().rfind("failed to read config file: ", 0), 0u) << err.text();
}

// "tls" and "cafile" are written as a pair or not at all. With "" or "none" the CA file is dropped
// too, so a path given for a plain link does not survive a reload.
TEST_F(ConfigFile, TlsMembersOnlyForATlsLink) {
  const std::string path = utils::GetDataFolder("config");
  struct Case {
    const char* tls;
    const char* cafile;
    const char* written;  // the members after "port", or none
  } cases[] = {
      {"", "/etc/ca.pem", nullptr},
      {"none", "/etc/ca.pem", nullptr},
      {"ldaps", "", ",\n        \"tls\": \"ldaps\",\n        \"cafile\": \"\""},
      {"starttls", "/etc/a\u0026b.pem",
       ",\n        \"tls\": \"starttls\",\n        \"cafile\": \"/etc/a\\u0026b.pem\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    ASSERT_FALSE(CreateConfig("h", "dc=a", "cn=b", "pw", "636", c.tls, c.cafile));
    const std::string want = std::string("{\n    \"remote\": {\n        \"host\": \"h\",\n        \"basedn\": \"dc=a\",\n"
                                         "        \"binddn\": \"cn=b\",\n        \"password\": \"pw\",\n"
                                         "        \"port\": \"636\"") +
                             (c.written ? c.written : "") +
                             "\n    },\n    \"period\": 90,\n    \"IsLoaded\": false\n}";
    EXPECT_EQ(ReadAll(path), want);
    Config cfg;
    ASSERT_FALSE(LoadConfig(&cfg));
    EXPECT_EQ(cfg.Remote.Tls, c.written ? c.tls : "");
    EXPECT_EQ(cfg.Remote.CaFile, c.written ? c.cafile : "");
    EXPECT_EQ(cfg.Remote.Port, "636");
  }
  // Decoding: case-blind keys, wrong types fail, an unknown link kind loads
  // but no instance is built from it (never a silent plain link).
  WriteAll(path, R"({"remote":{"host":"h","port":"1","TLS":"starttls","CaFile":"/x"}})");
  Config cfg;
  ASSERT_FALSE(LoadConfig(&cfg));
  EXPECT_EQ(cfg.Remote.Tls, "starttls");
  EXPECT_EQ(cfg.Remote.CaFile, "/x");
  // Turns the text from the file into a TlsMode. The failing loads further down never reach
  // SetInstance, so this StartTls instance is the one that must still be in place after "LDAPS" is
  // refused.
  ASSERT_FALSE(SetInstance(cfg));
  EXPECT_EQ(GetInstance()->Tls, TlsMode::StartTls);
  EXPECT_EQ(GetInstance()->CaFile, "/x");
  WriteAll(path, R"({"remote":{"host":"h","port":"1","tls":true}})");
  EXPECT_TRUE(LoadConfig(&cfg));
  WriteAll(path, R"({"remote":{"host":"h","port":"1","cafile":["/x"]}})");
  EXPECT_TRUE(LoadConfig(&cfg));
  WriteAll(path, R"({"remote":{"host":"h","port":"1","tls":"LDAPS"}})");
  // Loading takes any string as the link kind; the value is judged only when SetInstance builds
  // the instance, and there the case matters.
  ASSERT_FALSE(LoadConfig(&cfg));
  EXPECT_EQ(SetInstance(cfg).text(), "tls(LDAPS) is invalid");
  EXPECT_EQ(GetInstance()->Tls, TlsMode::StartTls);  // the previous instance stays
  // A file without the members is a plain link.
  WriteAll(path, R"({"remote":{"host":"h","port":"1"}})");
  // cfg still holds "LDAPS" from the load before. The SetInstance below can only succeed if
  // LoadConfig clears members that the file does not name.
  ASSERT_FALSE(LoadConfig(&cfg));
  ASSERT_FALSE(SetInstance(cfg));
  EXPECT_EQ(GetInstance()->Tls, TlsMode::None);
}

// The names must convert both ways without change. An empty text is refused here although
// SetInstance takes an empty Tls as a plain link, so that case does not depend on ParseTlsMode
// accepting "".
TEST(TlsMode, ExactNames) {
  for (auto [text, mode] : {std::pair{"none", TlsMode::None}, std::pair{"ldaps", TlsMode::Ldaps},
                            std::pair{"starttls", TlsMode::StartTls}}) {
    ASSERT_TRUE(ParseTlsMode(text)) << text;
    EXPECT_EQ(*ParseTlsMode(text), mode);
    EXPECT_STREQ(TlsModeName(mode), text);
  }
  // Neither case nor surrounding space is forgiven, and near names such as "ssl" are not aliases.
  for (const char* bad : {"", "LDAPS", "tls", "start-tls", " ldaps", "ssl"}) EXPECT_FALSE(ParseTlsMode(bad)) << bad;
}

// Covers what the decoder tolerates (key case, unknown keys, missing or null members) and what it
// refuses (wrong types, broken JSON). A missing period loads as 0: the 90 seen in the other tests
// is a value CreateConfig writes, not a default applied on loading.
TEST_F(ConfigFile, DecodingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* host;
    // Compared only in rows that load; the zeros in failing rows are placeholders.
    int64_t period;
  } cases[] = {
      {"keys without regard to case", R"({"REMOTE":{"Host":"h","PORT":"1"},"Period":30,"isloaded":true})", true, "h", 30},
      {"unknown keys ignored", R"({"remote":{"host":"h","extra":1},"x":[1]})", true, "h", 0},
      {"missing keys stay zero", R"({})", true, "", 0},
      {"null members", R"({"remote":null,"period":null})", true, "", 0},
      {"port as a number", R"({"remote":{"host":"h","port":389}})", false, "h", 0},
      {"period as text", R"({"period":"90"})", false, "", 0},
      {"period as a fraction", R"({"period":90.5})", false, "", 0},
      {"IsLoaded as text", R"({"IsLoaded":"false"})", false, "", 0},
      {"remote as a list", R"({"remote":[]})", false, "", 0},
      {"not JSON", "remote=host", false, "", 0},
      {"empty file", "", false, "", 0},
      {"truncated", R"({"remote":{"host":"h")", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(utils::GetDataFolder("config"), c.text);
    Config cfg;
    Error err = LoadConfig(&cfg);
    EXPECT_EQ(!err, c.ok) << err.text();
    if (err) {
      // An empty file is read without trouble and then fails here as a parse error, not as a read
      // error.
      EXPECT_EQ(err.text().rfind("Failed to parse config file: ", 0), 0u) << err.text();
    }
    // The failing rows differ: with a numeric port the text is valid JSON, so the host "h" stored
    // on the way stays. The truncated row also names the host "h" but leaves it empty, so broken
    // syntax must be noticed before anything is stored.
    EXPECT_EQ(cfg.Remote.Host, c.host);  // what was decoded before a failure is kept
    if (c.ok) {
      EXPECT_EQ(cfg.SyncPeriod, c.period);
    }
  }
}

// Checks the form of the number, not the range of a port: 70000 passes. A leading zero does not
// mean octal, so "0389" is 389, and one plus sign is allowed. Spaces, trailing letters and an
// empty text fail.
TEST(Port, StrictDecimal) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {{"389", true, 389}, {"0389", true, 389}, {"+636", true, 636}, {"70000", true, 70000},
               {" 389", false, 0}, {"389ab", false, 0}, {"", false, 0},      {"3 89", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePort(c.text);
    EXPECT_EQ(p.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*p, c.want);
    }
  }
  Config cfg;
  cfg.Remote.Port = "abc";
  // The whole message is compared, so both the outer text and the inner parse error, each quoting
  // the bad value, have to stay as they are.
  EXPECT_EQ(SetInstance(cfg).text(), "parse port(abc) to int failed: strconv.ParseInt: parsing \"abc\": invalid syntax");
}

// SetInstance must publish a new object and not edit the current one: code that fetched the
// instance earlier goes on with a consistent set of settings, here host "h1", while later calls to
// GetInstance see "h2".
TEST(Instance, ReplacementLeavesHoldersTheirInstance) {
  Config cfg;
  cfg.Remote = RemoteConfig{"h1", "dc=a", "cn=x", "pw", "389"};
  ASSERT_FALSE(SetInstance(cfg));
  auto held = GetInstance();
  ASSERT_TRUE(held);
  cfg.Remote.Host = "h2";
  ASSERT_FALSE(SetInstance(cfg));
  EXPECT_EQ(held->Host, "h1");
  EXPECT_EQ(GetInstance()->Host, "h2");
  // cfg carries no such lists; the new instance gets them from the module's constants.
  EXPECT_EQ(GetInstance()->defaultUsers, DefaultUsers);
  EXPECT_EQ(GetInstance()->defaultGroups, DefaultGroups);
  // The host is still "h2" in cfg, so only the bad port can cause the failure, and nothing may be
  // replaced before it has been parsed.
  cfg.Remote.Port = "x";
  EXPECT_TRUE(SetInstance(cfg));
  EXPECT_EQ(GetInstance()->Host, "h2");  // a failed parse keeps the previous instance
}

// The entry's own DN is fixed and differs from the "entryDN" attribute used below, which shows
// that the mapped EntryDN comes from the attribute.
Entry MakeEntry(std::vector<Attribute> attrs) { return Entry{"uid=u,dc=ex", std::move(attrs)}; }

// The CSN keeps what stands before "Z", or the whole text if there is none. Status is text with
// three states: a shadowExpire of "1" gives "false", the other values tried ("0", "19000") give
// "true", and no attribute gives "". Attribute names have to match in case, so "memberof" maps to
// nothing.
TEST(Mapping, UserFields) {
  struct Case {
    const char* name;
    std::vector<Attribute> attrs;
    std::string csn, status;
    std::vector<std::string> memberOf;
  } cases[] = {
      {"csn cut at Z, disabled", {{"entryCSN", {"20240501102030.123456Z#000000#000#000000"}}, {"shadowExpire", {"1"}}},
       "20240501102030.123456", "false", {}},
      {"csn without Z kept", {{"entryCSN", {"20240501"}}, {"shadowExpire", {"0"}}}, "20240501", "true", {}},
      {"no csn, day number", {{"shadowExpire", {"19000"}}}, "", "true", {}},
      {"no status", {{"memberOf", {"cn=a", "cn=b", "cn=c"}}}, "", "", {"cn=a", "cn=b", "cn=c"}},
      {"names are case-sensitive", {{"memberof", {"cn=a"}}, {"EntryCSN", {"1Z"}}}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const User u = getUser(DefaultDirAttributes(), MakeEntry(c.attrs));
    EXPECT_EQ(u.EntryCSN, c.csn);
    EXPECT_EQ(u.Status, c.status);
    EXPECT_EQ(u.MemberOf, c.memberOf);
  }
  // Of several values the first one counts: uid gives "jdoe", not "second". The description of a
  // user comes from gecos, and the description attribute is passed over; for groups below it is
  // the one used.
  const User u = getUser(DefaultDirAttributes(),
                         MakeEntry({{"uid", {"jdoe", "second"}}, {"cn", {"John Doe"}}, {"gecos", {"desc"}},
                                    {"description", {"not used"}}, {"entryUUID", {"id-1"}}, {"entryDN", {"uid=jdoe"}},
                                    {"userPassword", {"{SSHA}x"}}, {"sambaNTPassword", {"AB"}}}));
  EXPECT_EQ(u.Name, "jdoe");
  EXPECT_EQ(u.DisplayName, "John Doe");
  EXPECT_EQ(u.UserDescription, "desc");
  EXPECT_EQ(u.UUID, "id-1");
  EXPECT_EQ(u.EntryDN, "uid=jdoe");
  EXPECT_EQ(u.Password, "{SSHA}x");
  EXPECT_EQ(u.NTPassword, "AB");
  // Fields without a matching attribute stay empty. HashType and HashMeta are among them even
  // though a "{SSHA}" password is present, so getUser copies the password without taking it apart.
  for (const std::string* f : {&u.FAX, &u.FirstName, &u.FullName, &u.LastName, &u.Office, &u.SRPSalt,
                               &u.SRPVerifier, &u.HashType, &u.HashMeta, &u.AESKey}) {
    EXPECT_EQ(*f, "");
  }

  // The same attribute table serves groups, with cn as the name and the same cut of the CSN,
  // "5Z#1" to "5". Without a member attribute the list is empty.
  const Group g = getGroup(DefaultDirAttributes(), MakeEntry({{"cn", {"devs"}}, {"description", {"d"}},
                                                              {"entryCSN", {"5Z#1"}}, {"memberOf", {"cn=x"}}}));
  EXPECT_EQ(g.GroupName, "devs");
  EXPECT_EQ(g.Description, "d");
  EXPECT_EQ(g.EntryCSN, "5");
  EXPECT_TRUE(g.Member.empty());
  EXPECT_EQ(g.MemberOf, std::vector<std::string>{"cn=x"});
}

// generateDataRelation adds a DN together with its missing ancestors, from the base downwards, and
// enters each one as a child of the level above. The result must not depend on the order in which
// the server returns the units.
TEST(Snapshot, OrgUnitTree) {
  Ldap l;
  l.BaseDn = "dc=ex,dc=com";
  // Equals the number of comma-separated parts in BaseDn, so the parts in front of those two are
  // the levels below the base.
  const int root = 2;
  // Child returned before its parent gives the same tree as parent first.
  for (bool childFirst : {false, true}) {
    SCOPED_TRACE(childFirst);
    std::vector<Data> pds;
    std::vector<std::string> ous = {"dc=ex,dc=com", "ou=a,dc=ex,dc=com", "ou=b,ou=a,dc=ex,dc=com"};
    // The base is left out on purpose here; its record has to come from the ancestors of the first
    // DN.
    if (childFirst) ous = {"ou=b,ou=a,dc=ex,dc=com", "ou=a,dc=ex,dc=com"};
    for (const auto& dn : ous) l.generateDataRelation(&pds, dn, root);
    // Three records show that ancestors already present are found again and not added twice. In
    // the child-first round the first DN creates all three and the second must change nothing.
    ASSERT_EQ(pds.size(), 3u);
    EXPECT_EQ(pds[0].OrgUnit, "dc=ex,dc=com");
    EXPECT_EQ(pds[0].Children, std::vector<std::string>{"ou=a,dc=ex,dc=com"});
    EXPECT_EQ(pds[1].OrgUnit, "ou=a,dc=ex,dc=com");
    EXPECT_EQ(pds[1].Children, std::vector<std::string>{"ou=b,ou=a,dc=ex,dc=com"});
    EXPECT_EQ(pds[2].OrgUnit, "ou=b,ou=a,dc=ex,dc=com");
    EXPECT_TRUE(pds[2].Children.empty());
  }
  // Twelve levels below the base: only ten are recorded.
  std::vector<Data> deep;
  std::string dn = "dc=ex,dc=com";
  // Each round puts a part in front, so ou=l1 sits directly below the base and ou=l12 is the
  // deepest.
  for (int i = 1; i <= 12; ++i) dn = "ou=l" + std::to_string(i) + "," + dn;
  l.generateDataRelation(&deep, dn, root);
  // Eleven records are the base plus levels 1 to 10; l11 and l12 are dropped without an error.
  ASSERT_EQ(deep.size(), 11u);
  EXPECT_EQ(deep.back().OrgUnit.rfind("ou=l10,", 0), 0u) << deep.back().OrgUnit;
  // An escaped comma splits like any other comma: one extra level.
  std::vector<Data> esc;
  // The DN is cut into four parts, "ou=x\", "y", "dc=ex" and "dc=com". Two of them belong to the
  // base, which leaves two levels plus the base record: three in all.
  l.generateDataRelation(&esc, "ou=x\\,y,dc=ex,dc=com", root);
  ASSERT_EQ(esc.size(), 3u);
  EXPECT_EQ(esc[1].OrgUnit, "y,dc=ex,dc=com");
}

// A lower-case "dc=" is removed and commas become dots; other parts, including an upper-case
// "DC=", keep their prefix. If no name is left, as for "dc=", the error quotes the base DN as it
// was given.
TEST(Snapshot, FQDNAndFilters) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {{"dc=a,dc=b", "a.b"}, {"ou=x,dc=a,dc=b", "ou=x.a.b"}, {"DC=a,DC=b", "DC=a.DC=b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(*GetFQDN(c.base), c.want);
  }
  EXPECT_EQ(GetFQDN("").error().text(), "invalid basedn: ");
  EXPECT_EQ(GetFQDN("dc=").error().text(), "invalid basedn: dc=");
  // Each occurrence of an unwanted name goes, here both "a" entries, and not just the first.
  EXPECT_EQ(filterUnwantedDNs({"a", "b", "a", "c"}, {"a", "c"}), std::vector<std::string>{"b"});
  EXPECT_FALSE(isExistIn("Admin", DefaultUsers));
}

// The maps answer in both directions. transDnToGUIDs keeps the order of its input but skips
// unknown DNs, so the result can be shorter and its positions need not line up with those of the
// input.
TEST(NameMaps, TranslateAndRemove) {
  NameMaps maps;
  maps.Put("cn=a", "u-a");
  maps.Put("cn=b", "u-b");
  EXPECT_EQ(maps.transDnToGUIDs({"cn=a", "cn=unknown", "cn=b"}), (std::vector<std::string>{"u-a", "u-b"}));
  EXPECT_TRUE(maps.transDnToGUIDs({}).empty());
  EXPECT_EQ(maps.DnOf("u-a"), std::optional<std::string>("cn=a"));
  // Removal by uuid has to clear both directions; otherwise the DN would still translate to a uuid
  // that is gone.
  maps.RemoveGuid("u-a");
  EXPECT_EQ(maps.DnOf("u-a"), std::nullopt);
  EXPECT_EQ(maps.transDnToGUIDs({"cn=a"}), std::vector<std::string>{});
}

// PutMany is Put pair by pair, in order, for the first `count` pairs only:
// a DN or uuid named twice ends as its last pair says, as with Put.
TEST(NameMaps, PutManyIsPutInOrderUpToTheCount) {
  // Holds both kinds of repeat: "cn=a" gets a second uuid, and "u-b" gets a second DN.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"cn=a", "u-a"}, {"cn=b", "u-b"}, {"cn=a", "u-a2"}, {"cn=c", "u-b"}, {"cn=late", "u-late"}};
  // 0 stores nothing, 2 stops before the repeats, 4 includes them but not "cn=late", and 9 is more
  // than the five pairs, so PutMany must stop at the end of the list.
  for (size_t count : {size_t{0}, size_t{2}, size_t{4}, size_t{9}}) {
    SCOPED_TRACE(count);
    NameMaps one, many;
    one.Put("cn=b", "u-old");  // a name already known
    many.Put("cn=b", "u-old");
    for (size_t i = 0; i < count && i < pairs.size(); ++i) one.Put(pairs[i].first, pairs[i].second);
    // PutMany takes a pointer to a list it may change, so each round hands over a fresh copy and
    // leaves the pairs whole for the next count.
    auto copy = pairs;
    many.PutMany(&copy, count);
    const std::vector<std::string> dns = {"cn=a", "cn=b", "cn=c", "cn=late"};
    for (const auto& dn : dns) EXPECT_EQ(many.transDnToGUIDs({dn}), one.transDnToGUIDs({dn})) << dn;
    // "u-a" and "u-old" lose their DN to a newer uuid in some rounds. Asking for them checks that
    // both ways of filling treat the outdated reverse entry alike.
    for (const char* uuid : {"u-a", "u-a2", "u-b", "u-late", "u-old"}) {
      EXPECT_EQ(many.DnOf(uuid), one.DnOf(uuid)) << uuid;
    }
  }
}

// A snapshot's records go into a request set as they were read: the node
// moves, the record in it stays where it is (nothing is copied), and the
// records left behind keep their order.
TEST(Records, NodesMoveIntoTheRequestSetWithTheirRecords) {
  Records<User> users;
  for (const char* uuid : {"u-2", "u-1", "u-3"}) {
    User u;
    u.UUID = uuid;
    u.EntryDN = std::string("uid=") + uuid + ",ou=people,dc=example,dc=org";  // too long to sit in the string
    users.push_back(std::move(u));
  }
  users.emplace_back().UUID = "u-4";
  // Reading follows insertion, not the sort order of the uuids: "u-2" comes before "u-1".
  std::vector<std::string> read;
  for (const User& u : users) read.push_back(u.UUID);
  EXPECT_EQ(read, (std::vector<std::string>{"u-2", "u-1", "u-3", "u-4"}));
  EXPECT_EQ(users[2].UUID, "u-3");

  std::map<std::string, User> set;
  // Both addresses are taken before the node leaves the list. A copied record would lie elsewhere,
  // and so would its DN text, which is long enough to have storage of its own.
  const User* record = &users.front();
  const char* dn = users.front().EntryDN.data();
  auto node = users.TakeFront();
  EXPECT_EQ(&node.mapped(), record);
  // The key can be changed only while the node is outside a map. It must be set before the insert,
  // because the map places the node by it.
  node.key() = node.mapped().UUID;
  // Relinks the node without building a new User. If the key were already present the insert would
  // fail, and the node would be destroyed along with the ignored result.
  set.insert(std::move(node));
  ASSERT_EQ(set.count("u-2"), 1u);
  EXPECT_EQ(&set.at("u-2"), record);
  EXPECT_EQ(set.at("u-2").EntryDN.data(), dn);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users.front().UUID, "u-1");
  EXPECT_EQ(users.back().UUID, "u-4");
  (void)users.TakeFront();
  EXPECT_EQ(users.front().UUID, "u-3");
}

// The first pass turns the member lists around, so that the second can fill MemberOf: {"A", {"B"}}
// and {"B", {}} give B a MemberOf of "A" and A an empty one. Groups are stored under "id-" plus
// the DN, so a DN listed twice would keep only its last entry. Members that are no groups, such as
// "uid=u", get no record.
Datas GroupsOf(const std::vector<std::pair<std::string, std::vector<std::string>>>& memberLists) {
  // Builds groups with Member lists and consistent MemberOf lists.
  Datas d;
  std::map<std::string, std::vector<std::string>> memberOf;
  for (const auto& [dn, members] : memberLists)
    for (const auto& m : members) memberOf[m].push_back(dn);
  for (const auto& [dn, members] : memberLists) {
    Group g;
    g.EntryDN = dn;
    g.UUID = "id-" + dn;
    g.Member = members;
    g.MemberOf = memberOf[dn];
    d.Groups[g.UUID] = g;
  }
  return d;
}

// A loop needs at least two different groups: a group that lists itself is not reported, and
// neither is one with an empty DN.
TEST(GroupLoop, Verdicts) {
  struct Case {
    const char* name;
    Datas datas;
    bool want;
  } cases[] = {
      {"two groups in each other", GroupsOf({{"A", {"B"}}, {"B", {"A"}}}), true},
      {"ring of three", GroupsOf({{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}}), true},
      {"nesting without loop", GroupsOf({{"A", {"B"}}, {"B", {}}}), false},
      {"self member", GroupsOf({{"A", {"A"}}}), false},
      {"no groups", Datas{}, false},
      {"empty DN takes no part", GroupsOf({{"", {"B"}}, {"B", {}}}), false},
      {"users are not groups", GroupsOf({{"A", {"uid=u"}}, {"B", {"uid=u"}}}), false},
  };
  Ldap l;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l.DetectGroupLoop(c.datas), c.want);
  }
  // A directory that keeps no memberOf (or keeps it out of step): only the
  // member lists count, whatever order the DNs sort in.
  struct Bare {
    const char* name;
    // In the diamond, "cn=a" is reached through both "cn=b" and "cn=c". Meeting a group a second
    // time is therefore not enough for a loop; it has to lead back to a group still being
    // followed.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    bool want;
  } bare[] = {
      {"parent sorts after its child", {{"cn=z", {"cn=a"}}, {"cn=a", {}}}, false},
      {"parent sorts before its child", {{"cn=a", {"cn=z"}}, {"cn=z", {}}}, false},
      {"nested three deep", {{"cn=z", {"cn=m", "uid=u"}}, {"cn=m", {"cn=a"}}, {"cn=a", {"uid=u"}}}, false},
      {"diamond", {{"cn=z", {"cn=b", "cn=c"}}, {"cn=b", {"cn=a"}}, {"cn=c", {"cn=a"}}, {"cn=a", {}}}, false},
      {"real cycle", {{"cn=z", {"cn=a"}}, {"cn=a", {"cn=m"}}, {"cn=m", {"cn=z"}}}, true},
  };
  // Each row is judged twice, with MemberOf empty and then with the same false list in each group.
  // Following that list would make "cn=z" and "cn=a" members of each other and turn the rows that
  // expect false into loops.
  for (auto& c : bare) {
    SCOPED_TRACE(c.name);
    Datas d = GroupsOf(c.groups);
    for (auto& [uuid, g] : d.Groups) g.MemberOf.clear();
    EXPECT_EQ(l.DetectGroupLoop(d), c.want);
    for (auto& [uuid, g] : d.Groups) g.MemberOf = {"cn=z", "cn=a"};  // out of step with the member lists
    EXPECT_EQ(l.DetectGroupLoop(d), c.want);
  }
  // A member of a group outside the set is a component of one.
  Datas outside = GroupsOf({{"A", {}}});
  outside.Groups.begin()->second.MemberOf = {"cn=elsewhere"};
  EXPECT_FALSE(l.DetectGroupLoop(outside));
}

// Each group has the next one as its only member, so a search that called itself for each level
// would go 20000 calls deep. The ring at the end makes the search walk the full length before it
// can find the loop.
TEST(GroupLoop, LongChainNeedsNoDeepStack) {
  std::vector<std::pair<std::string, std::vector<std::string>>> chain;
  constexpr int kGroups = 20000;
  for (int i = 0; i < kGroups; ++i) {
    chain.push_back({"g" + std::to_string(i), i + 1 < kGroups ? std::vector<std::string>{"g" + std::to_string(i + 1)}
                                                               : std::vector<std::string>{}});
  }
  Ldap l;
  EXPECT_FALSE(l.DetectGroupLoop(GroupsOf(chain)));
  chain.back().second = {"g0"};  // close the ring
  EXPECT_TRUE(l.DetectGroupLoop(GroupsOf(chain)));
}

}  // namespace
}  // namespace orvxia::ldap

namespace orvxia::ldap {
namespace {

TEST(PasswordWriteBack, RefusedValuesStayOutOfTheError) {
  const Error diag("failed to change password: LDAP Result Code 19 \"Constraint Violation\": "
                   "sambaNTPassword: value 8846F7EAEE8FB117AD06BDD830B7586C refused; {CRYPT}$6$s$h too weak");
  // The NT hash is passed in lower case but stands in the message in upper case, so matching
  // ignores case. The crypt value is given with and without its prefix, and the longer match must
  // win, or "{CRYPT}" would be left in front of the mask. The empty value must match nothing.
  EXPECT_EQ(WithoutValues(diag, {"{CRYPT}$6$s$h", "$6$s$h", "8846f7eaee8fb117ad06bdd830b7586c", ""}).text(),
            "failed to change password: LDAP Result Code 19 \"Constraint Violation\": "
            "sambaNTPassword: value (masked) refused; (masked) too weak");
}

TEST(PasswordImport, ParseTable) {
  // {SSHA}: base64 of a 20-byte digest followed by a 4-byte salt.
  const std::string ssha = "{SSHA}" + base64::Encode(std::string(20, 'd') + "salt");
  const std::string smd5 = "{SMD5}" + base64::Encode(std::string(16, 'd') + "\xff\x01");
  // Wrapped as LDIF and base64 tools wrap: the SRP password is the text
  // without its line breaks, which is what the cloud makes from the cleartext.
  const std::string wrapped = ssha.substr(0, 20) + "\r\n" + ssha.substr(20, 10) + "\n" + ssha.substr(30) + "\n";
  // A 25-byte value ends in "x==": stray low bits in x are ignored, and the
  // SRP password is the canonical text of the same bytes (those bits zero),
  // which is what the cloud makes from the cleartext.
  const std::string canonical = "{SSHA}" + base64::Encode(std::string(20, 'd') + "salt!");
  ASSERT_EQ(canonical.substr(canonical.size() - 3), "Q==");
  std::string stray = canonical;
  // "!" is 00100001. Its last two bits, 01, and four filler zeros make 010000, which is "Q"; "R"
  // is 010001 and differs only in a filler bit, so both decode to the same byte.
  stray[stray.size() - 3] = 'R';
  const std::string wrappedStray = stray.substr(0, 20) + "\n" + stray.substr(20);
  // 17 bytes end in "x=", two bits of x unused.
  std::string strayOne = base64::Encode(std::string(16, 'd') + "A");
  ASSERT_EQ(strayOne.substr(strayOne.size() - 2), "E=");
  // "A" is 01000001. Its last four bits, 0001, and two filler zeros make 000100, "E"; "H" is
  // 000111, with just the filler bits set.
  strayOne[strayOne.size() - 2] = 'H';
  struct Case {
    std::string value;
    bool ok;
    // For the salted types meta is the raw salt after the digest, which need not be printable
    // text. For CRYPT it runs from the first "$" to the last, so "ab$cd" gives "$".
    std::string type, meta, srpPassword;
  } cases[] = {
      {ssha, true, "SSHA", "salt", ssha.substr(6)},
      {smd5, true, "SMD5", "\xff\x01", smd5.substr(6)},
      {wrapped, true, "SSHA", "salt", ssha.substr(6)},
      {"{SHA}" + ssha.substr(6, 10) + "\r\n" + ssha.substr(16), true, "SHA", "", ssha.substr(6)},
      {stray, true, "SSHA", "salt!", canonical.substr(6)},
      {wrappedStray, true, "SSHA", "salt!", canonical.substr(6)},
      // "AB" is "QUI="; "QUJ=" and "QUL=" decode to it too.
      {"{MD5}QUJ=", true, "MD5", "", "QUI="},
      {"{MD5}QUL=", true, "MD5", "", "QUI="},
      {"{MD5}QUI=", true, "MD5", "", "QUI="},
      {"{SHA}QR==", true, "SHA", "", "QQ=="},
      {"{SHA}QUJD", true, "SHA", "", "QUJD"},
      {"{SMD5}" + strayOne, true, "SMD5", "A", base64::Encode(std::string(16, 'd') + "A")},
      {"{SSHA}" + ssha.substr(6, 10) + " " + ssha.substr(16), false, "SSHA", "", ""},
      {"{SSHA}not*base64", false, "SSHA", "", ""},
      {"{SSHA}" + base64::Encode(std::string(19, 'd')), false, "SSHA", "", ""},
      {"{SMD5}" + base64::Encode(std::string(15, 'd')), false, "SMD5", "", ""},
      {"{MD5}abc=", true, "MD5", "", "abc="},
      {"{MD5}", true, "MD5", "", ""},
      {"{SHA}xyz", true, "SHA", "", "xyz"},
      {"{CRYPT}$6$saltsalt$hash", true, "CRYPT", "$6$saltsalt$", "$6$saltsalt$hash"},
      {"{CRYPT}ab$cd", true, "CRYPT", "$", "ab$cd"},
      {"{CRYPT}abJnggxhB/yJU", false, "CRYPT", "", ""},
      {"{NTHASH}0123", true, "NTHASH", "", "0123"},
      {"{crypt}$6$s$h", true, "RAW", "", "{crypt}$6$s$h"},
      {"plain text", true, "RAW", "", "plain text"},
  };
  // Only the salted types have a minimum length, 20 bytes for SSHA and 16 for SMD5; MD5 and SHA
  // accept even "{MD5}" with nothing after it, and keep text such as "xyz" as it is. Line breaks
  // are removed, but a space makes the value fail. Scheme names are case-sensitive: "{crypt}" is
  // RAW, and its whole text becomes the password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ParsedHash p;
    Error err = parseLDAPHashPassword(c.value, &p);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.text().rfind("invalid password format", 0), 0u) << err.text();
      EXPECT_EQ(err.text().find(c.value.substr(6)), std::string::npos);  // never the stored value
    }
    // Checked after failures too: the type is already known by then, but meta and password must
    // stay empty, so a caller never sees a half-parsed hash.
    EXPECT_EQ(p.HashType, c.type);
    EXPECT_EQ(p.HashMeta, c.meta);
    EXPECT_EQ(p.SRPPassword, c.srpPassword);
  }
}

}  // namespace
}  // namespace orvxia::ldap
