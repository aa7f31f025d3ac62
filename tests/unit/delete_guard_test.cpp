// The deletion guard without a server: the settings file (its parser tried
// with broken input), the rule, and the allowance that one cycle uses up.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/delete_guard.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::sync {
namespace {

using orvxia::testing::FileMode;
using orvxia::testing::ReadAll;
using orvxia::testing::SandboxRoot;
using orvxia::testing::WriteAll;

std::string GuardPath() { return utils::GetDataFolder(kDeleteGuardFile); }

// Each test starts and ends without a settings file, so one that writes or breaks the file cannot
// change what the next one loads.
class DeleteGuardFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called only for its effect, as the result is dropped. It stays ahead of the first path
    // lookup and of the remove_all below.
    SandboxRoot();
    // Mkdir returns an error value that is false on success. A fatal failure in SetUp also keeps
    // the test body from running without its folder.
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    std::filesystem::remove_all(GuardPath());
  }
  void TearDown() override { std::filesystem::remove_all(GuardPath()); }
};

TEST(DeleteGuardParse, GoodAndBrokenFiles) {
  // The braces used below fill a guard in the order enabled, percent, minimum, allow_once, so
  // {true, 12.5, 0, false} is an enabled guard at 12.5 percent with minimum 0.
  const DeleteGuard defaults;
  struct Case {
    const char* name;
    std::string text;
    std::optional<DeleteGuard> want;  // nullopt: an error
    // Left empty where only the failure counts and not its wording, as with text that is cut short
    // or followed by more bytes.
    std::string error = "";
  } cases[] = {
      {"all members", R"({"enabled":false,"percent":35,"minimum":3,"allow_once":true})",
       DeleteGuard{false, 35, 3, true}},
      {"empty object: the defaults", "{}", defaults},
      {"names without regard to case, unknown ignored", R"({"PERCENT":12.5,"Minimum":0,"extra":[1,{"a":2}]})",
       DeleteGuard{true, 12.5, 0, false}},
      {"null members keep the defaults", R"({"enabled":null,"percent":null,"minimum":null,"allow_once":null})",
       defaults},
      {"minimum as a whole float", R"({"minimum":7.0})", DeleteGuard{true, 20, 7, false}},
      {"percent at its bounds", R"({"percent":1})", DeleteGuard{true, 1, 10, false}},
      {"percent 100", R"({"percent":100})", DeleteGuard{true, 100, 10, false}},
      {"empty text", "", std::nullopt},
      {"not JSON", "enabled=true", std::nullopt},
      {"cut short", R"({"enabled":tr)", std::nullopt},
      {"trailing bytes", R"({} {})", std::nullopt},
      {"null", "null", std::nullopt, "delete_guard is not a JSON object"},
      {"array", "[]", std::nullopt, "delete_guard is not a JSON object"},
      {"number", "20", std::nullopt, "delete_guard is not a JSON object"},
      {"enabled as text", R"({"enabled":"yes"})", std::nullopt, "enabled must be true or false"},
      {"enabled as number", R"({"enabled":1})", std::nullopt, "enabled must be true or false"},
      {"percent zero", R"({"percent":0})", std::nullopt, "percent must be a number from 1 to 100"},
      {"percent below one", R"({"percent":0.5})", std::nullopt, "percent must be a number from 1 to 100"},
      {"percent over 100", R"({"percent":100.01})", std::nullopt, "percent must be a number from 1 to 100"},
      {"percent as text", R"({"percent":"20"})", std::nullopt, "percent must be a number from 1 to 100"},
      {"percent huge", R"({"percent":1e400})", std::nullopt},
      {"minimum negative", R"({"minimum":-1})", std::nullopt, "minimum must be a whole number of 0 or more"},
      {"minimum fractional", R"({"minimum":2.5})", std::nullopt, "minimum must be a whole number of 0 or more"},
      {"minimum beyond 64 bits", R"({"minimum":18446744073709551615})", std::nullopt,
       "minimum must be a whole number of 0 or more"},
      {"minimum 1e30", R"({"minimum":1e30})", std::nullopt, "minimum must be a whole number of 0 or more"},
      {"minimum as bool", R"({"minimum":true})", std::nullopt, "minimum must be a whole number of 0 or more"},
      {"allow_once as text", R"({"allow_once":"true"})", std::nullopt, "allow_once must be true or false"},
      {"deep nesting", std::string(3000, '[') + std::string(3000, ']'), std::nullopt},
      {"too large", "{\"x\":\"" + std::string(kDeleteGuardMaxSize, 'a') + "\"}", std::nullopt,
       "delete_guard is too large"},
      {"bytes that are not UTF-8", "{\"\xff\xfe\":1}", std::nullopt},
      {"NUL inside", std::string("{\"enabled\":true}\0", 17), std::nullopt},
  };
  // Two inputs depend on their exact length. The NUL case passes 17 to the string constructor, 16
  // characters of valid JSON plus the NUL, which a plain literal would lose. The oversized case
  // wraps kDeleteGuardMaxSize letters in 8 more characters, so it is over the limit for certain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDeleteGuard(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
    // The error never quotes the file (it may be anything).
    if (c.text.size() > 4) {
      // Short inputs are skipped because they could match by chance. The empty text would even
      // fail every time, since find of an empty string returns 0 and not npos.
      EXPECT_EQ(got.error().text().find(c.text), std::string::npos);
    }
  }
}

TEST(DeleteGuardParse, MarshalReadsBack) {
  // The three guards cover the defaults, a fractional percent with minimum 0, and the top percent
  // with a large minimum, so each written form must be one the parser accepts.
  for (const DeleteGuard& g : {DeleteGuard{}, DeleteGuard{false, 12.5, 0, true}, DeleteGuard{true, 100, 999999, false}}) {
    auto back = ParseDeleteGuard(MarshalDeleteGuard(g));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, g);
  }
  // Pins the exact text: member order, four-space indent, 20 without a decimal point and no
  // newline at the end.
  EXPECT_EQ(MarshalDeleteGuard(DeleteGuard{}),
            "{\n    \"enabled\": true,\n    \"percent\": 20,\n    \"minimum\": 10,\n    \"allow_once\": false\n}");
}

// The cases tell two grounds for holding apart. With no users and no groups, any deletion is held,
// even 3 of 3, which is below the minimum. Otherwise the deletions must exceed both the minimum
// and the percentage of stored objects: 12 of 55 is about 21.8 percent and is held, 11 of 55 is
// exactly 20 percent and passes, and 15 of 100 passes on its share alone.
TEST(DeleteGuardRule, HeldOrSent) {
  const DeleteGuard on;  // 20 %, more than 10
  const DeleteGuard off{false, 20, 10, false};
  // With minimum 0 a single deletion already passes the count test, so 1 of 10, or 10 percent
  // against 5, is held.
  const DeleteGuard strict{true, 5, 0, false};
  struct Case {
    const char* name;
    DeleteGuard g;
    DeletionCounts c;  // users, groups, stored, deletions
    bool held;
  } cases[] = {
      {"no deletion", on, {5, 5, 10, 0}, false},
      {"empty snapshot, stored objects", on, {0, 0, 3, 3}, true},
      {"empty snapshot, empty store", on, {0, 0, 0, 0}, false},
      {"groups only are not an empty snapshot", on, {0, 4, 8, 4}, false},
      {"11 of 17: many and a large share", on, {0, 6, 17, 11}, true},
      {"10 of 17: not more than the minimum", on, {1, 6, 17, 10}, false},
      {"11 of 55: exactly 20 % is not more", on, {40, 4, 55, 11}, false},
      {"12 of 55: more than 20 %", on, {39, 4, 55, 12}, true},
      {"15 of 100: many but a small share", on, {80, 5, 100, 15}, false},
      {"guard off: an empty snapshot", off, {0, 0, 50, 50}, false},
      {"guard off: everything", off, {1, 0, 50, 49}, false},
      {"minimum 0, 5 %: one of ten", strict, {9, 0, 10, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeletionsWouldBeHeld(c.g, c.c), c.held);
  }
}

TEST_F(DeleteGuardFile, AbsentMeansDefaultsAndUpdatesWriteTheFile) {
  auto g = LoadDeleteGuard();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, DeleteGuard{});
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(utils::IsFileExist(GuardPath()));

  // The callback edits the loaded settings in place, and an empty Error accepts the change.
  auto set = UpdateDeleteGuard([](DeleteGuard* d) {
    d->percent = 50;
    return Error();
  });
  ASSERT_TRUE(set.ok());
  // Only the owner may read or write the file.
  EXPECT_EQ(FileMode(GuardPath()), 0600u);
  EXPECT_EQ(*LoadDeleteGuard(), (DeleteGuard{true, 50, 10, false}));

  // A refused change leaves the file alone.
  const std::string before = ReadAll(GuardPath());
  auto refused = UpdateDeleteGuard([](DeleteGuard* d) {
    // 1 is a valid percent, so the refusal can come only from the returned error and not from a
    // range check.
    d->percent = 1;
    return Error("no");
  });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(ReadAll(GuardPath()), before);

  // A broken file: loading fails, an update starts from the defaults.
  WriteAll(GuardPath(), "{\"percent\": 500}");
  EXPECT_FALSE(LoadDeleteGuard().ok());
  bool broken = false;
  // Only minimum is set here, so the percent of 20 checked below shows that the 500 was dropped
  // and not carried over.
  auto fixed = UpdateDeleteGuard(
      [](DeleteGuard* d) {
        d->minimum = 2;
        return Error();
      },
      &broken);
  EXPECT_TRUE(broken);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(*LoadDeleteGuard(), (DeleteGuard{true, 20, 2, false}));
}

TEST_F(DeleteGuardFile, TheAllowanceLetsOneCycleThrough) {
  const DeletionCounts many{0, 0, 30, 30};
  // Starts as true so that the false expected below proves the call wrote it.
  bool allowance = true;
  // True means held: no users, no groups and 30 deletions, under the defaults because no file
  // exists yet.
  EXPECT_TRUE(DecideDeletions(many, nullptr, &allowance));
  EXPECT_FALSE(allowance);
  ASSERT_TRUE(UpdateDeleteGuard([](DeleteGuard* d) {
                d->allowOnce = true;
                return Error();
              }).ok());
  Error problem;
  EXPECT_FALSE(DecideDeletions(many, &problem, &allowance));
  // An allowance in the file is no problem to report, so the error stays empty.
  EXPECT_FALSE(problem) << problem.text();
  EXPECT_TRUE(allowance);
  // Not used up by the decision: a cycle that never gets its deletions out
  // leaves it for the next one.
  EXPECT_TRUE(LoadDeleteGuard()->allowOnce);
  // Same answer a second time, because deciding only reads the allowance; UseUpAllowance is the
  // step that clears it.
  EXPECT_FALSE(DecideDeletions(many));
  // Returns an error value, so false is success. It is fatal here because the checks after it need
  // the allowance gone.
  ASSERT_FALSE(UseUpAllowance());
  EXPECT_FALSE(LoadDeleteGuard()->allowOnce);  // used up, in the file
  EXPECT_TRUE(DecideDeletions(many, nullptr, &allowance));  // the guard holds again
  EXPECT_FALSE(allowance);
  EXPECT_FALSE(UseUpAllowance());  // nothing to use up
  EXPECT_EQ(*LoadDeleteGuard(), DeleteGuard{});

  // A deciding cycle with nothing to hold has the allowance too.
  ASSERT_TRUE(UpdateDeleteGuard([](DeleteGuard* d) {
                d->allowOnce = true;
                d->percent = 30;
                return Error();
              }).ok());
  // With no deletions the result would be false anyway, so the flag is what tells the caller that
  // an allowance is set.
  EXPECT_FALSE(DecideDeletions(DeletionCounts{5, 5, 10, 0}, nullptr, &allowance));
  EXPECT_TRUE(allowance);
  ASSERT_FALSE(UseUpAllowance());
  EXPECT_EQ(*LoadDeleteGuard(), (DeleteGuard{true, 30, 10, false}));  // the rest of the file kept

  // A broken file holds with the defaults and says so.
  WriteAll(GuardPath(), "{\"allow_once\": \"yes\"}");
  // The text "yes" is not a bool, so parsing fails. The result is still a decision, made with the
  // defaults, and the error comes back beside it.
  EXPECT_TRUE(DecideDeletions(many, &problem));
  EXPECT_TRUE(problem);
  // The unreadable file does not block everything: 1 of 10 is not more than the default minimum of
  // 10, so it passes.
  EXPECT_FALSE(DecideDeletions(DeletionCounts{5, 5, 10, 1}));
  EXPECT_FALSE(UseUpAllowance());  // a file it cannot read is left alone
  EXPECT_EQ(ReadAll(GuardPath()), "{\"allow_once\": \"yes\"}");
}

}  // namespace
}  // namespace orvxia::sync
