// The sync cycle's password work and store lookups without a directory
// server: the packed results of a user's import, the import stream that
// runs the deferred work beside the records, and each object's stored row.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "srp/srp.h"
#include "support/sandbox.h"
#include "support/tenant_keys.h"
#include "sync/cycle.h"
#include "sync/password_work.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::sync {
namespace {

// The packed results give back the four texts exactly, whatever they are:
// lower-case hex and canonical base64 (held as bytes) and everything else
// (held as it is). A string packing did not make unpacks to nothing.
TEST(PasswordImport, PackedResultsGiveBackTheTexts) {
  const std::string verifier(512, 'a'), key = base64::Encode(std::string(256, '\x7f'));
  const std::vector<std::array<std::string, 4>> cases = {
      // salt, verifier, AES key, NT envelope
      {"00ff10ab", verifier, key, "KHDHqunxuiGbV+uV@CnYQm1WHZy41KJaojlmpte9vGx0bSH70sBbD0wTyY3vt587z/nc5gQ=="},
      {"", "", "", ""},
      {"ABCDEF", "abc", "QR==", "QQ"},      // upper-case and odd hex; base64 with stray bits, unpadded
      {"0a", "00", "QUJD", "YWI="},         // a leading zero; base64 that is also canonical
      {"zz", "a b", std::string("\0\x01\xff", 3), "@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " | " + c[2] + " | " + c[3]);
    User made;
    made.SRPSalt = c[0];
    made.SRPVerifier = c[1];
    made.AESKey = c[2];
    made.NTPassword = c[3];
    const std::string packed = PackImportResults(made);
    User back;
    back.Name = "kept";
    ASSERT_TRUE(UnpackImportResults(packed, &back));
    EXPECT_EQ(back.SRPSalt, c[0]);
    EXPECT_EQ(back.SRPVerifier, c[1]);
    EXPECT_EQ(back.AESKey, c[2]);
    EXPECT_EQ(back.NTPassword, c[3]);
    EXPECT_EQ(back.Name, "kept");
    // Cut short, grown, or with an unknown way of holding a text: refused,
    // and the user keeps what it had.
    const std::string wrongWay = std::string("\x07") + packed.substr(1);
    for (const std::string& broken : {packed.substr(0, packed.size() - 1), packed + "x", wrongWay, std::string()}) {
      User untouched;
      untouched.SRPSalt = "before";
      EXPECT_FALSE(UnpackImportResults(broken, &untouched));
      EXPECT_EQ(untouched.SRPSalt, "before");
    }
  }
  // The hex and base64 hold half and three quarters of their text.
  User big;
  big.SRPVerifier = verifier;
  big.AESKey = key;
  EXPECT_LT(PackImportResults(big).size(), 256u + 256u + 4 * 5 + 1);
}

// Every object's row, in the cycle's order (each OU's users, then its
// groups), whether the lookups run here or on helpers whose runs start and
// end anywhere: inside an OU, between its users and groups, at OUs with
// nothing in them.
TEST(StoredRows, EachObjectItsRowInTheCyclesOrder) {
  struct Shape {
    std::vector<std::pair<int, int>> ous;  // users, groups of each OU
    size_t perHelper;
  };
  const Shape shapes[] = {
      {{}, 1},
      {{{0, 0}}, 1},
      {{{5, 2}}, 100},                                // one run, here
      {{{5, 2}, {0, 0}, {3, 0}, {0, 4}, {0, 0}}, 1},  // a run per object, with empty OUs between
      {{{7, 3}, {2, 9}, {0, 0}, {6, 1}}, 3},
      {{{0, 0}, {0, 0}, {40, 0}}, 7},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.ous.size() << " OUs, runs of " << shape.perHelper);
    std::vector<Data> snapshot;
    std::unordered_map<std::string, sqlite::DbObject> view;
    std::vector<std::string> order;  // uuids in the cycle's order
    int n = 0;
    for (const auto& [users, groups] : shape.ous) {
      Data& d = snapshot.emplace_back();
      for (int i = 0; i < users; ++i) d.Users.emplace_back().UUID = "user-" + std::to_string(n++);
      for (int i = 0; i < groups; ++i) d.Groups.emplace_back().UUID = "group-" + std::to_string(n++);
      for (const User& u : d.Users) order.push_back(u.UUID);
      for (const Group& g : d.Groups) order.push_back(g.UUID);
    }
    // Every third object has no row; the view also holds a row of an
    // object the directory no longer has.
    for (size_t i = 0; i < order.size(); ++i) {
      if (i % 3 != 1) view[order[i]] = sqlite::DbObject{order[i], "user", "", "", "", "l" + order[i], ""};
    }
    view["gone"] = sqlite::DbObject{"gone", "user", "", "", "", "", ""};
    const auto rows = StoredRows(snapshot, view, shape.perHelper);
    ASSERT_EQ(rows.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      auto row = view.find(order[i]);
      EXPECT_EQ(rows[i], row == view.end() ? nullptr : &row->second) << order[i];
    }
  }
}

// The deferred users' work, waited for as records would be, in order with
// jumps: each user gets what was made from its own inputs (a failure names
// its own user; a result made before the stream started is handed back as
// it was), and the helpers never run further ahead than they were let.
TEST(ImportStream, EachUserItsOwnWorkAndNoMoreAheadThanAllowed) {
  orvxia::testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  ASSERT_NO_FATAL_FAILURE(orvxia::testing::ProvisionTenantKeys());
  constexpr size_t kUsers = 500;
  std::vector<User> users(kUsers);
  ImportStream stream(1);  // the least run-ahead a stream takes
  ASSERT_EQ(stream.runAhead, 2 * ImportStream::kWaitAhead);
  auto ready = [](size_t i) { return i % 5 == 3; };
  auto failing = [](size_t i) { return i % 7 == 4; };  // no SRP password: its work fails
  for (size_t i = 0; i < kUsers; ++i) {
    users[i].UUID = "u-" + std::to_string(i);
    users[i].Name = "n-" + std::to_string(i);
    users[i].NTPassword = "8846F7EAEE8FB117AD06BDD830B7586C";
    if (ready(i)) {
      User made;
      made.SRPSalt = "ready-" + std::to_string(i);
      stream.AddReady(users[i], PackImportResults(made));
      continue;
    }
    PreparedImport p;
    p.hasPassword = true;
    p.srpPassword = failing(i) ? "" : "pw-" + std::to_string(i);
    stream.Add(users[i], p);
  }
  stream.Start();
  // Jobs not yet given to the helpers still hold their inputs.
  auto untouchedFrom = [&](size_t from) {
    for (size_t i = from; i < kUsers; ++i) {
      if (!ready(i) && stream.jobs[i].uuid != users[i].UUID) return false;
    }
    return true;
  };
  const auto& group = srp::KnownGroups().at(srp::RFC5054Group2048);
  const auto k = *srp::NumberFromString(srp::RFC5054Group2048Multiplier);
  std::vector<char> checked(kUsers, 0);
  auto check = [&](size_t i) {
    SCOPED_TRACE(users[i].UUID);
    ASSERT_EQ(stream.index.at(&users[i]), i);
    const Error err = stream.Wait(i);
    checked[i] = 1;
    if (failing(i) && !ready(i)) {
      EXPECT_NE(err.text().find("uuid(" + users[i].UUID + ")"), std::string::npos) << err.text();
      return;
    }
    ASSERT_FALSE(err) << err.text();
    User u = users[i];
    ASSERT_FALSE(stream.TakeResults(i, &u));
    if (ready(i)) {
      EXPECT_EQ(u.SRPSalt, "ready-" + std::to_string(i));
      return;
    }
    ASSERT_EQ(u.SRPSalt.size(), 64u);
    auto client = srp::NewSRPClientWithSalt(&group, k, users[i].UUID, "pw-" + std::to_string(i), u.SRPSalt);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->Verifier()->Hex(), u.SRPVerifier);
    EXPECT_FALSE(u.AESKey.empty());
    EXPECT_NE(u.NTPassword, users[i].NTPassword);
  };
  check(0);
  EXPECT_TRUE(untouchedFrom(stream.runAhead));
  check(60);  // past a quarter of the run-ahead: more is given, up to 60 + runAhead
  EXPECT_TRUE(untouchedFrom(60 + stream.runAhead));
  check(430);  // a jump: every job up to it is given and done
  for (size_t i = 0; i < kUsers; ++i) {
    if (!checked[i]) check(i);
  }
}

}  // namespace
}  // namespace orvxia::sync
