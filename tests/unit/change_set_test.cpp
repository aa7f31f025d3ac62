// The change-detection rules on plain values: no directory, no store file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync/change_set.h"

namespace orvxia::sync {
namespace {

// The uuid doubles as the name and as the uid part of the DN, so U("u1", "1") has the EntryDN
// uid=u1,dc=example,dc=org, the text that Dn("u1") gives.
ldap::User U(const std::string& uuid, const std::string& csn, std::vector<std::string> memberOf = {}) {
  ldap::User u;
  u.UUID = uuid;
  u.Name = uuid;
  u.EntryDN = "uid=" + uuid + ",dc=example,dc=org";
  u.EntryCSN = csn;
  u.MemberOf = std::move(memberOf);
  return u;
}

// Same scheme as U with cn= in the DN. There is no parameter for MemberOf: a test that needs it
// sets the field on the finished input.
ldap::Group G(const std::string& uuid, const std::string& csn, std::vector<std::string> members = {}) {
  ldap::Group g;
  g.UUID = uuid;
  g.GroupName = uuid;
  g.EntryDN = "cn=" + uuid + ",dc=example,dc=org";
  g.EntryCSN = csn;
  g.Member = std::move(members);
  return g;
}

// Must spell DNs as U and G do. The membership test expects such a DN to resolve to an object's
// uuid, and a difference in the text would make it a DN nobody has.
std::string Dn(const std::string& uuid, bool group = false) {
  return (group ? "cn=" : "uid=") + uuid + ",dc=example,dc=org";
}

// A store row: its `local` and acknowledged `server` entryCSN.
std::pair<const std::string, sqlite::DbObject> Row(const std::string& uuid, const std::string& type,
                                                   const std::string& local, const std::string& server) {
  sqlite::DbObject r;
  r.UUID = uuid;
  r.Type = type;
  r.Local = local;
  r.Server = server;
  // The key is const in the returned pair, as in a map's own elements, so a row can stand in the
  // braces of a StoreView or go to insert().
  return {uuid, r};
}

// What a case leaves out is an empty set or false, and the comparison still checks it: {} demands
// that nothing is sent, deleted or written and no flag is raised.
struct Want {
  std::set<std::string> users, groups;  // sent
  std::set<std::string> deletions;
  std::set<std::string> writes;
  bool deletionsHeld = false;
  bool overLimit = false;
  bool groupLoop = false;
};

struct Case {
  const char* name;
  ChangeInput in;
  Want want;
};

// Compares which uuids are present without regard to the map's order or to the contents of the
// objects.
std::set<std::string> Keys(const auto& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Leaves in.guard at its defaults; the guard test changes the field afterwards.
ChangeInput Input(std::vector<ldap::User> users, std::vector<ldap::Group> groups, StoreView rows,
                  std::unordered_set<std::string> held = {}) {
  ChangeInput in;
  in.users = std::move(users);
  in.groups = std::move(groups);
  in.rows = std::move(rows);
  in.held = std::move(held);
  return in;
}

// Two comparisons run through the table: the read entryCSN against the row's server value decides
// sending, and against its local value decides writing. Read "2" over a row 1/1 differs from both,
// so the user is sent and the row written; over a row 2/1 only the server value differs, so the
// user is sent and the row stays. An empty server value means never acknowledged, which causes
// both.
TEST(ChangeSet, TheRulesOnPlainValues) {
  const std::vector<Case> cases = {
      {"new user: sent, its row written", Input({U("u1", "1")}, {}, {}), {.users = {"u1"}, .writes = {"u1"}}},
      {"changed user: sent, its row written",
       Input({U("u1", "2")}, {}, {Row("u1", "user", "1", "1")}),
       {.users = {"u1"}, .writes = {"u1"}}},
      {"unchanged user: nothing", Input({U("u1", "1")}, {}, {Row("u1", "user", "1", "1")}), {}},
      {"unchanged group: nothing", Input({}, {G("g1", "1")}, {Row("g1", "group", "1", "1")}), {}},
      {"read again, the cloud acknowledged another entryCSN: sent, the row stays",
       Input({U("u1", "2")}, {}, {Row("u1", "user", "2", "1")}),
       {.users = {"u1"}}},
      {"read as stored, never acknowledged: sent, the row written (server becomes 0)",
       Input({U("u1", "1")}, {}, {Row("u1", "user", "1", "")}),
       {.users = {"u1"}, .writes = {"u1"}}},
      {"no entryCSN, never acknowledged: sent (the written row's server is 0, not the empty local)",
       Input({U("u1", "")}, {}, {Row("u1", "user", "", "")}),
       {.users = {"u1"}, .writes = {"u1"}}},
      {"a row whose type changed is written again (its entryCSN is acknowledged: not sent)",
       Input({}, {G("x", "1")}, {Row("x", "user", "1", "1")}),
       {.writes = {"x"}}},
      {"deleted after its acknowledgement: a deletion",
       Input({U("u1", "1")}, {}, {Row("u1", "user", "1", "1"), Row("gone", "user", "1", "1")}),
       {.deletions = {"gone"}}},
      {"deleted before any acknowledgement: a deletion too",
       Input({}, {}, {Row("gone", "group", "1", "")}),
       {.deletions = {"gone"}, .deletionsHeld = true}},  // an empty snapshot over a store that has rows
      {"held user: not sent, not deleted, its row untouched",
       Input({U("u1", "2"), U("u2", "1")}, {}, {Row("u1", "user", "1", "1")}, {"u1"}),
       {.users = {"u2"}, .writes = {"u2"}}},
      {"the last record of a uuid wins",
       Input({U("u1", "1"), U("u1", "2")}, {}, {Row("u1", "user", "1", "1")}),
       {.users = {"u1"}, .writes = {"u1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its input is still whole afterwards; the type check below looks up
    // c.in.rows.
    ChangeSet got = ComputeChangeSet(c.in);
    EXPECT_EQ(Keys(got.send.Users), c.want.users);
    EXPECT_EQ(Keys(got.send.Groups), c.want.groups);
    std::set<std::string> deletions, writes;
    for (const auto& d : got.deletions) {
      EXPECT_EQ(d.Info.Operation, directorymessage::OpDel);
      // A deleted object is no longer in the directory, so its type can only come from the stored
      // row.
      EXPECT_EQ(d.Type, c.in.rows.at(d.Info.UUID).Type);
      deletions.insert(d.Info.UUID);
    }
    // Collected into a set, since the order of the writes is not part of the rule.
    for (const auto& w : got.writes) writes.insert(w.uuid);
    EXPECT_EQ(deletions, c.want.deletions);
    EXPECT_EQ(writes, c.want.writes);
    EXPECT_EQ(got.deletionsHeld, c.want.deletionsHeld);
    EXPECT_EQ(got.overLimit, c.want.overLimit);
    EXPECT_EQ(got.groupLoop, c.want.groupLoop);
  }
}

// The guard's rule over the store as it was before the cycle: more than
// `minimum` deletions that are more than `percent` of it.
TEST(ChangeSet, DeletionsHeldByTheGuard) {
  // Held needs both limits passed, here 10 deletions and 20 percent. 11 of 12 passes both; 10 of
  // 50 fails the first, 11 of 100 the second. With 15 of 20 gone the share is 75 percent; counting
  // the 100 new users too would make it 12.5 and let the deletions through.
  struct GuardCase {
    const char* name;
    int stored, read;  // stored users; the first `read` of them are still in the directory
    int newUsers;      // read, not stored
    bool enabled;
    bool held;
  };
  const std::vector<GuardCase> cases = {
      {"11 of 12 gone", 12, 1, 0, true, true},
      {"the guard off", 12, 1, 0, false, false},
      {"10 gone: not more than the minimum", 50, 40, 0, true, false},
      {"11 of 100 gone: not more than 20 percent", 100, 89, 0, true, false},
      {"new users do not dilute a mass deletion", 20, 5, 100, true, true},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ldap::User> users;
    StoreView rows;
    for (int i = 0; i < c.stored; ++i) {
      const std::string uuid = "s" + std::to_string(i);
      // Each row is acknowledged at entryCSN 1 and the users still read carry the same value, so
      // the stored users differ only by being there or gone.
      rows.insert(Row(uuid, "user", "1", "1"));
      if (i < c.read) users.push_back(U(uuid, "1"));
    }
    // The prefix n keeps these uuids apart from the stored s0, s1 and so on.
    for (int i = 0; i < c.newUsers; ++i) users.push_back(U("n" + std::to_string(i), "1"));
    ChangeInput in = Input(std::move(users), {}, std::move(rows));
    in.guard.enabled = c.enabled;
    const ChangeSet got = ComputeChangeSet(std::move(in));
    // The deletions are listed in full even when they are held; only the flag tells the two
    // outcomes apart.
    EXPECT_EQ(got.deletions.size(), static_cast<size_t>(c.stored - c.read));
    EXPECT_EQ(got.deletionsHeld, c.held);
  }
}

TEST(ChangeSet, MembershipGoesByUuid) {
  // u1 is a member of g1; g1 of g2; a DN nobody has is dropped. A held
  // user's DN is still known: it stays a member.
  ChangeInput in = Input({U("u1", "1", {Dn("g1", true), "cn=nobody,dc=example,dc=org"}), U("held", "1")},
                         {G("g1", "1", {Dn("u1"), Dn("held"), "uid=nobody,dc=example,dc=org"}),
                          G("g2", "1", {Dn("g1", true)})},
                         {}, {"held"});
  // groups[0] is g1, in the order given to Input.
  in.groups[0].MemberOf = {Dn("g2", true)};
  const ChangeSet got = ComputeChangeSet(std::move(in));
  // A loop would leave DNs in Member, so the comparisons with uuids below make sense only without
  // one.
  ASSERT_FALSE(got.groupLoop);
  ASSERT_EQ(Keys(got.send.Groups), (std::set<std::string>{"g1", "g2"}));
  // The order of the DNs as read is kept, and the unknown one leaves no gap.
  EXPECT_EQ(got.send.Groups.at("g1").Member, (std::vector<std::string>{"u1", "held"}));
  EXPECT_EQ(got.send.Groups.at("g1").MemberOf, std::vector<std::string>{"g2"});
  EXPECT_EQ(got.send.Groups.at("g2").Member, std::vector<std::string>{"g1"});
  EXPECT_EQ(got.send.Users.at("u1").MemberOf, std::vector<std::string>{"g1"});
}

// g1 holds g2 and g2 holds g1. Member then keeps the DNs as they were read instead of uuids, and
// the groups are still among what is sent.
TEST(ChangeSet, AGroupLoopLeavesTheMembersAsRead) {
  ChangeInput in = Input({}, {G("g1", "1", {Dn("g2", true)}), G("g2", "1", {Dn("g1", true)})}, {});
  const ChangeSet got = ComputeChangeSet(std::move(in));
  EXPECT_TRUE(got.groupLoop);
  EXPECT_EQ(got.send.Groups.at("g1").Member, std::vector<std::string>{Dn("g2", true)});
}

TEST(ChangeSet, TheObjectLimitCountsTheNewRows) {
  // Both sides of the boundary: one below the limit plus the new user makes exactly the limit,
  // which is allowed; a full store plus one goes over.
  for (const int64_t stored : {ObjectLimitation - 1, ObjectLimitation}) {
    SCOPED_TRACE(stored);
    std::vector<ldap::User> users;
    StoreView rows;
    for (int64_t i = 0; i < stored; ++i) {
      const std::string uuid = "s" + std::to_string(i);
      rows.insert(Row(uuid, "user", "1", "1"));
      // Unchanged against its row, so the new user is the one candidate for sending and writing.
      users.push_back(U(uuid, "1"));
    }
    users.push_back(U("new", "1"));
    const ChangeSet got = ComputeChangeSet(Input(std::move(users), {}, std::move(rows)));
    const bool over = stored + 1 > ObjectLimitation;
    EXPECT_EQ(got.overLimit, over);
    // Over the limit nothing is sent; the new row is still written.
    EXPECT_EQ(Keys(got.send.Users), over ? std::set<std::string>{} : std::set<std::string>{"new"});
    // Stops the test here if the count is wrong, because the next line reads element 0.
    ASSERT_EQ(got.writes.size(), 1u);
    EXPECT_EQ(got.writes[0].uuid, "new");
    EXPECT_TRUE(got.deletions.empty());
  }
}

}  // namespace
}  // namespace orvxia::sync
