// Password coverage: how stored values are sorted into schemes and into the
// reasons the cloud cannot check them.
#include <gtest/gtest.h>

#include <algorithm>

#include "ldap/ldap.h"
#include "ldap/password_coverage.h"

namespace orvxia::ldap {
namespace {

TEST(PasswordCoverage, ClassifiesEveryKindOfStoredValue) {
  // base64 of 20 digest bytes + 4 salt bytes, and of 16 + 4.
  const std::string ssha = "{SSHA}" + std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX");
  const std::string smd5 = "{SMD5}" + std::string("AAECAwQFBgcICQoLDA0ODxAREhM=");
  const std::string nt = "8846f7eaee8fb117ad06bdd830b7586c";
  struct Case {
    std::string value, ntHash, scheme, reason;
  } cases[] = {
      {"", nt, "none", ""},
      {"{MD5}X03MO1qnZdYdgyfeuILPmQ==", nt, "MD5", ""},
      {smd5, "", "SMD5", ""},
      {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", nt, "SHA", ""},
      {ssha, nt, "SSHA", ""},
      {"{NTHASH}" + nt, nt, "NTHASH", ""},
      {"{CRYPT}$6$saltsalt$hashhash", nt, "CRYPT $6$", ""},
      {"{CRYPT}$6$rounds=5000$saltsalt$hash", nt, "CRYPT $6$", ""},
      {"{CRYPT}$5$saltsalt$hash", nt, "CRYPT $5$", ""},
      {"{CRYPT}$1$saltsalt$hash", nt, "CRYPT $1$", ""},
      {"{CRYPT}$y$j9T$saltsaltsalt$hash", nt, "CRYPT $y$", ""},
      // bcrypt keeps its salt after the last "$": the cloud gets only the cost.
      {"{CRYPT}$2y$10$abcdefghijklmnopqrstuuhashhashhashhashhashhashhash", nt, "CRYPT $2y$", "unsupported-crypt"},
      {"{CRYPT}$2b$12$abcdefghijklmnopqrstuuhash", nt, "CRYPT $2b$", "unsupported-crypt"},
      {"{CRYPT}$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", nt, "CRYPT $argon2id$", "unsupported-crypt"},
      {"{CRYPT}ab$cdefgh", nt, "CRYPT", "unsupported-crypt"},
      // Old DES crypt has no "$": the import rejects it.
      {"{CRYPT}abJnggxhB/yWI", nt, "CRYPT", "invalid-value"},
      {"{SSHA512}c29tZWhhc2g=", nt, "{SSHA512}", "unknown-scheme"},
      {"{SSHA256}c29tZWhhc2g=", "", "{SSHA256}", "unknown-scheme"},
      {"{PBKDF2-SHA512}10000$c2FsdA$aGFzaA", nt, "{PBKDF2-SHA512}", "unknown-scheme"},
      {"{ARGON2}$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", nt, "{ARGON2}", "unknown-scheme"},
      // Tags compare with their letter case: a lower-case {crypt} is no {CRYPT}.
      {"{crypt}$6$saltsalt$hash", nt, "{crypt}", "unknown-scheme"},
      {"Secret-Password-1", nt, "RAW", "cleartext"},
      {"{not a tag} but a password", nt, "RAW", "cleartext"},
      {"{}", nt, "RAW", "cleartext"},
      {"$6$saltsalt$hash", nt, "RAW", "cleartext"},
      // What the import rejects.
      {"{SSHA}not*base64", nt, "SSHA", "invalid-value"},
      {"{SSHA}AAEC", nt, "SSHA", "invalid-value"},  // shorter than a digest
      {"{SMD5}AAEC", nt, "SMD5", "invalid-value"},
      {"{MD5}", nt, "MD5", "invalid-value"},  // nothing after the tag
      {ssha, "zz*not-base64*", "SSHA", "invalid-value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const PasswordClass got = ClassifyStoredPassword(c.value, c.ntHash);
    EXPECT_EQ(got.scheme, c.scheme);
    EXPECT_EQ(got.unverifiable, c.reason);
  }
}

TEST(PasswordCoverage, CountsUsersAndNamesAtMostTwentyPerReason) {
  PasswordCoverage cov;
  auto user = [](std::string name, std::string password, std::string nt, std::string uuid = "u") {
    User u;
    u.Name = std::move(name);
    u.Password = std::move(password);
    u.NTPassword = std::move(nt);
    u.UUID = std::move(uuid);
    return u;
  };
  for (int i = 0; i < 25; ++i) cov.Add(user("clear" + std::to_string(i), "pw" + std::to_string(i), ""));
  cov.Add(user("hashed", "{CRYPT}$6$s$h", "8846f7eaee8fb117ad06bdd830b7586c"));
  cov.Add(user("nopw", "", "8846f7eaee8fb117ad06bdd830b7586c"));
  cov.Add(user("nouuid", "{CRYPT}$6$s$h", "", ""));
  EXPECT_EQ(cov.users, 28);
  EXPECT_EQ(cov.withPassword, 27);
  EXPECT_EQ(cov.withNtHash, 1);  // an NT hash without a password is not sent
  EXPECT_EQ(cov.byScheme.at("RAW"), 25);
  EXPECT_EQ(cov.byScheme.at("CRYPT $6$"), 2);
  EXPECT_EQ(cov.byScheme.at("none"), 1);
  EXPECT_EQ(cov.unverifiable.at("cleartext"), 25);
  EXPECT_EQ(cov.unverifiable.at("invalid-value"), 1);
  EXPECT_EQ(cov.unverifiableTotal(), 26);
  // Every user counted is named, also those without a stored password.
  ASSERT_EQ(cov.unverifiableUsers.at("cleartext").size(), 25u);
  EXPECT_EQ(cov.unverifiableUsers.at("cleartext").front(), "clear0");
  EXPECT_EQ(cov.unverifiableUsers.at("cleartext").back(), "clear24");
  EXPECT_EQ(cov.unverifiableUsers.at("invalid-value"), std::vector<std::string>{"nouuid"});
  EXPECT_EQ(cov.noPasswordUsers, std::vector<std::string>{"nopw"});

  const Json j = cov.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"users", "with_password", "by_scheme", "unverifiable", "with_nt_hash",
                                            "unverifiable_users", "no_password_users"}));
  EXPECT_EQ(j["no_password_users"], Json::parse(R"(["nopw"])"));
  EXPECT_EQ(j["by_scheme"], Json::parse(R"({"CRYPT $6$":2,"RAW":25,"none":1})"));
  EXPECT_EQ(j["unverifiable"], Json::parse(R"({"cleartext":25,"invalid-value":1})"));
  EXPECT_EQ(j["with_nt_hash"], 1);
  // No stored value, nor any part of one, is in the record.
  EXPECT_EQ(DumpJson(j).find("pw1"), std::string::npos);
  EXPECT_EQ(DumpJson(j).find("$s$h"), std::string::npos);
}

TEST(PasswordCoverage, StaysSmallWhateverTheDirectoryHolds) {
  PasswordCoverage cov;
  for (int i = 0; i < 1000; ++i) {
    User u;
    u.Name = std::string(300, 'n') + std::to_string(i);
    u.UUID = "u";
    u.Password = "{TAG" + std::to_string(i) + "}x";
    cov.Add(u);
  }
  EXPECT_EQ(cov.byScheme.size(), PasswordCoverage::kMaxSchemes + 1);
  EXPECT_EQ(cov.byScheme.at("other"), 1000 - static_cast<int64_t>(PasswordCoverage::kMaxSchemes));
  EXPECT_EQ(cov.unverifiable.at("unknown-scheme"), 1000);
  // Names are kept only while they fit in one socket answer.
  const auto& names = cov.unverifiableUsers.at("unknown-scheme");
  ASSERT_EQ(names.size(), PasswordCoverage::kMaxKeptNameBytes / 103);
  EXPECT_EQ(names[0], std::string(100, 'n') + "...");
}

}  // namespace
}  // namespace orvxia::ldap

namespace orvxia::ldap {
namespace {

// The diagnosis finds loops from the member lists alone, so a directory
// without memberOf gives the same answer.
TEST(FindGroupLoops, FromMemberListsAlone) {
  auto group = [](std::string dn, std::vector<std::string> members) {
    Group g;
    g.EntryDN = std::move(dn);
    g.Member = std::move(members);
    return g;
  };
  struct Case {
    std::string name;
    std::vector<Group> groups;
    std::vector<std::vector<std::string>> loops;  // each sorted
  } cases[] = {
      {"nested, no loop", {group("A", {"B", "uid=u"}), group("B", {"uid=v"})}, {}},
      {"two groups in each other", {group("A", {"B"}), group("B", {"A"})}, {{"A", "B"}}},
      {"a ring of three and a bystander",
       {group("A", {"B"}), group("B", {"C"}), group("C", {"A"}), group("D", {"A"})},
       {{"A", "B", "C"}}},
      {"a group in itself is no loop", {group("A", {"A"})}, {}},
      {"members outside the set", {group("A", {"X"}), group("B", {"Y"})}, {}},
      {"no groups", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const Group*> ptrs;
    for (const auto& g : c.groups) ptrs.push_back(&g);
    auto loops = FindGroupLoops(ptrs);
    for (auto& l : loops) std::sort(l.begin(), l.end());
    EXPECT_EQ(loops, c.loops);
  }
}

}  // namespace
}  // namespace orvxia::ldap
