/*
 * Checks that Marshal of an update request gives the same text as dumping its ToJson form, and
 * pins the record's key order and unset values. The first test sends awkward strings down both
 * paths; the second walks the keys, then checks the predicates on operation and status names.
 */
#include <gtest/gtest.h>

#include "directorymessage/directorymessage.h"

namespace orvxia::directorymessage {
namespace {

TEST(WireRecord, DirectWriterMatchesTheJsonForm) {
  // Each text aims at one escaping problem: quotes, control bytes, HTML characters, UTF-8 of two
  // to four bytes, and broken UTF-8 such as a lead byte without its continuation or an encoded
  // surrogate.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "q\"b\\s/",
                                          "ctl\b\f\n\r\t\x01\x1f\x7f",
                                          "<tag>&amp;",
                                          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                          "bad\xff\xfe salt",
                                          "\xC3(",
                                          "\xED\xA0\x80"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    UpdateUserOrGroupInfo r;
    r.Operation = OpMod;
    r.HashMeta = t;
    r.Description = t;
    r.MemberOf = std::vector<std::string>{t, "x"};
    // The second record keeps its defaults and groups is nullopt, so unset members are compared
    // too.
    UpdateUsersAndGroupsReq req{"request", std::vector<UpdateUserOrGroupInfo>{r, UpdateUserOrGroupInfo{}},
                                std::nullopt, t};
    EXPECT_EQ(req.Marshal(), DumpJson(req.ToJson()));
  }
}

TEST(WireRecord, AllKeysInOrderUnsetAsEmptyOrNull) {
  UpdateUserOrGroupInfo r;
  r.Operation = OpDel;
  r.UUID = "u1";
  const Json j = r.ToJson();
  // Must be an ASSERT: with fewer keys, keys[33] below would read past the end.
  ASSERT_EQ(j.size(), 36u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "operation");
  EXPECT_EQ(keys[2], "uSNchanged");
  EXPECT_EQ(keys[4], "memberOf");
  EXPECT_EQ(keys[33], "activateMethod");
  EXPECT_EQ(keys.back(), "member");
  for (const auto& [k, v] : j.items()) {
    if (k == "operation" || k == "uuid") continue;
    if (k == "memberOf" || k == "member") {
      EXPECT_TRUE(v.is_null()) << k;
    } else {
      EXPECT_EQ(v, "") << k;
    }
  }
  UpdateUsersAndGroupsReq status{"status", std::nullopt, std::nullopt, StatusSyncing};
  EXPECT_EQ(status.Marshal(), R"({"type":"status","users":null,"groups":null,"status":"syncing"})");
  EXPECT_TRUE(IsUpdateOp("add"));
  EXPECT_FALSE(IsUpdateOp("MOD"));
  EXPECT_TRUE(IsUpdateDirectoryStatus("loop-in-groups"));
  EXPECT_FALSE(IsUpdateDirectoryStatus("invalid-ldap-info"));
}

}  // namespace
}  // namespace orvxia::directorymessage
