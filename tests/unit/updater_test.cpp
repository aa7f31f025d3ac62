/*
 * Runs schema updates in a sandboxed data folder and checks the returned error, the recorded
 * version and the log messages. The store tests put the database and version files in a chosen
 * state, run the update and read the files back; the migration tests use an updater held in memory
 * whose steps note that they ran. All tests append to one log file, so Reset has to come before a
 * run: it clears the files and marks where the new log lines start.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "service/workers.h"
#include "support/sandbox.h"
#include "updater/updater.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::updater {
namespace {

using orvxia::testing::FileMode;
using orvxia::testing::ReadAll;
using orvxia::testing::SandboxRoot;
using orvxia::testing::WriteAll;

// A function and not a constant, so the data folder is looked up at the call, after the suite has
// set up the sandbox.
std::string VersionPath() { return utils::GetDataFolder("db_version"); }
std::string DbPath() { return utils::GetDataFolder("sqlite.db"); }

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SandboxRoot();
    // An Error is true when something failed, so ASSERT_FALSE demands success. The folder has to
    // exist before the logger is pointed at a file inside it.
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder("log"), 0755));
    // Every component logger writes to this file from here on.
    logger::ResetLogPathAndLogLevel(LogPath(), utils::GetDataFolder("component.debug"));
  }
  static std::string LogPath() { return utils::GetDataFolder("log/service.log"); }

  // Fresh data folder state; marks where this case's log lines begin.
  void Reset(bool withDb, const std::optional<std::string>& version) {
    // Removal must also succeed when nothing is there, as on the first run. RemoveAll is needed
    // for the version path because one test leaves a folder in its place.
    ASSERT_FALSE(utils::RemoveAll(DbPath()));
    ASSERT_FALSE(utils::RemoveAll(VersionPath()));
    // An empty file will do, since these runs depend on whether the database exists and not on its
    // content.
    if (withDb) WriteAll(DbPath(), "");
    if (version) WriteAll(VersionPath(), *version);
    logStart_ = ReadAll(LogPath()).size();
  }
  // The messages logged since Reset, one per line.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    const std::string log = ReadAll(LogPath()).substr(logStart_);
    // Takes the text after each " msg=": up to the next quote if it is quoted, otherwise up to the
    // next space. Escaped quotes are not handled, so a message containing one would be cut short.
    // The search resumes at the start of the message just found, so a message that itself held "
    // msg=" would be counted twice.
    for (size_t pos = 0; (pos = log.find(" msg=", pos)) != std::string::npos;) {
      pos += 5;
      size_t end;
      if (log[pos] == '"') {
        end = log.find('"', ++pos);
      } else {
        end = log.find(' ', pos);
      }
      out.push_back(log.substr(pos, end - pos));
    }
    return out;
  }

  size_t logStart_ = 0;
};

using Lines = std::vector<std::string>;

// With a database present, version 1 is current, a higher one ends the run after the start line,
// and a lower one needs a step named after both versions, so -3 looks for Updater_-3_-2. Text that
// is not a number counts as 1. Without a database, 1 is written whatever the file held before.
TEST_F(UpdaterTest, DBUpdater) {
  const std::string kStart = "Start to update DBUpdater";
  const std::string kFresh = "Stop updating: sqlite.db doesn't exist";
  const std::string kCurrent = "Already Up-to-date";
  struct Case {
    std::string name;
    bool withDb;
    std::optional<std::string> version;  // db_version before; none = no file
    std::string wantErr;                 // "" = success
    std::optional<std::string> wantVersion;
    Lines wantLog;
  } cases[] = {
      {"fresh install", false, std::nullopt, "", "1", {kStart, kFresh}},
      {"fresh install after a reset", false, "0", "", "1", {kStart, kFresh}},
      {"fresh install, garbled version", false, "x", "", "1", {kStart, kFresh}},
      {"no version file counts as 1", true, std::nullopt, "", std::nullopt, {kStart, kCurrent}},
      {"current", true, "1", "", "1", {kStart, kCurrent}},
      {"explicit sign", true, "+1", "", "+1", {kStart, kCurrent}},
      {"line end: not a number, counts as 1", true, "1\n", "", "1\n", {kStart, kCurrent}},
      {"blank: not a number", true, " 1", "", " 1", {kStart, kCurrent}},
      {"empty: not a number", true, "", "", "", {kStart, kCurrent}},
      {"text: not a number", true, "version 1", "", "version 1", {kStart, kCurrent}},
      {"beyond 64 bits: not a number", true, "99999999999999999999", "", "99999999999999999999",
       {kStart, kCurrent}},
      {"newer than this build", true, "2", "", "2", {kStart}},
      {"largest number", true, "9223372036854775807", "", "9223372036854775807", {kStart}},
      {"older, no step", true, "0", "No corresponding function", "0",
       {kStart, "Cannot find function of Updater_0_1"}},
      {"negative, no step", true, "-3", "No corresponding function", "-3",
       {kStart, "Cannot find function of Updater_-3_-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.withDb, c.version);
    DBUpdater updater;
    Error err = Update(updater);
    EXPECT_EQ(err ? err.text() : "", c.wantErr);
    if (!c.wantErr.empty()) {
      EXPECT_TRUE(err.Is(ERROR_NO_FUNCTION));
    }
    EXPECT_EQ(utils::IsFileExist(VersionPath()), c.wantVersion.has_value());
    if (c.wantVersion) {
      // Compares the exact text, which shows that a run with nothing to do leaves the file alone:
      // "+1" and "1\n" are not rewritten as "1".
      EXPECT_EQ(ReadAll(VersionPath()), *c.wantVersion);
    }
    EXPECT_EQ(Messages(), c.wantLog);
  }
}

TEST_F(UpdaterTest, VersionFileIsPrivate) {
  Reset(false, std::nullopt);
  DBUpdater updater;
  ASSERT_FALSE(Update(updater));
  EXPECT_EQ(FileMode(VersionPath()), 0600u);
  // Replaces the "1" written by the update, and the new number must come back unchanged through
  // getFromVersion.
  ASSERT_FALSE(updater.SetVersion(42));
  EXPECT_EQ(ReadAll(VersionPath()), "42");
  Result<int64_t> version = updater.getFromVersion();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 42);
}

TEST_F(UpdaterTest, UnreadableVersionCountsAsOne) {
  Reset(true, std::nullopt);
  ASSERT_FALSE(utils::Mkdir(VersionPath(), 0755));  // a folder cannot be read as a file
  DBUpdater updater;
  Result<int64_t> version = updater.getFromVersion();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 1);
  EXPECT_FALSE(Update(updater));
  EXPECT_EQ(Messages(), (Lines{"Start to update DBUpdater", "Already Up-to-date"}));
}

// An updater whose versions live in memory and whose steps record their runs.
class FakeUpdater : public IUpdater {
 public:
  std::string_view TypeName() const override { return "FakeUpdater"; }
  Error SetVersion(int64_t version) override {
    // Fails before recording, so recorded lists only versions that were really saved.
    if (failSetVersion) return Error("disk full");
    recorded.push_back(version);
    return {};
  }
  Result<int64_t> getFromVersion() override {
    if (fromErr) return fromErr;
    return from;
  }
  int64_t getToVersion() override { return to; }
  const MigrationSteps& Steps() const override { return steps; }

  // SetVersion does not move this value. A run from 1 to 3 therefore works only if the update loop
  // counts up by itself; reading the version again after each step would repeat the first step.
  int64_t from = 1;
  int64_t to = 3;
  Error fromErr;
  bool failSetVersion = false;
  MigrationSteps steps;
  std::vector<int64_t> recorded;
};

// The cases fix the order within one move: run the step, save the new version, then log success.
// When saving fails, the step has already run but no success line appears. A failed or missing
// step leaves the last saved version in place, so with only the first step on offer the run ends
// at 2.
TEST_F(UpdaterTest, MigrationSteps) {
  struct Case {
    std::string name;
    std::vector<std::string> stepNames;  // steps offered
    std::string failingStep;             // returns "bad layout"
    bool failSetVersion = false;
    Error fromErr;
    std::string wantErr;
    // Null where the error text is passed on as it came and has no identity to compare.
    const ErrorId* wantId = nullptr;
    std::vector<std::string> wantRuns;
    std::vector<int64_t> wantRecorded;
    Lines wantLog;
  } cases[] = {
      {"every step in order", {"Updater_2_3", "Updater_1_2"}, "", false, {}, "", nullptr,
       {"Updater_1_2", "Updater_2_3"}, {2, 3},
       {"Start to update FakeUpdater", "Update FakeUpdater success from 1 to 2",
        "Update FakeUpdater success from 2 to 3"}},
      {"a missing step stops at the version reached", {"Updater_1_2"}, "", false, {},
       "No corresponding function", &ERROR_NO_FUNCTION, {"Updater_1_2"}, {2},
       {"Start to update FakeUpdater", "Update FakeUpdater success from 1 to 2",
        "Cannot find function of Updater_2_3"}},
      {"names match exactly", {"updater_1_2", "Updater_1_2 ", "Updater_01_2"}, "", false, {},
       "No corresponding function", &ERROR_NO_FUNCTION, {}, {},
       {"Start to update FakeUpdater", "Cannot find function of Updater_1_2"}},
      {"a failing step", {"Updater_1_2", "Updater_2_3"}, "Updater_2_3", false, {}, "Update failed",
       &ERROR_UPDATE_FAILED, {"Updater_1_2", "Updater_2_3"}, {2},
       {"Start to update FakeUpdater", "Update FakeUpdater success from 1 to 2",
        "Updater_2_3 failed, bad layout"}},
      {"recording the version fails", {"Updater_1_2", "Updater_2_3"}, "", true, {}, "disk full", nullptr,
       {"Updater_1_2"}, {}, {"Start to update FakeUpdater"}},
      {"the recorded version cannot be read", {"Updater_1_2", "Updater_2_3"}, "", false, Error("no version"),
       "no version", nullptr, {}, {}, {"Start to update FakeUpdater"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(true, std::nullopt);
    FakeUpdater updater;
    updater.failSetVersion = c.failSetVersion;
    updater.fromErr = c.fromErr;
    std::vector<std::string> runs;
    for (const std::string& name : c.stepNames) {
      // The name is copied into the step, while runs and c are referenced and outlive the update.
      // The run is noted before the result is chosen, so a failing step is listed too.
      updater.steps[name] = [&runs, &c, name]() -> Error {
        runs.push_back(name);
        return name == c.failingStep ? Error("bad layout") : Error();
      };
    }
    Error err = Update(updater);
    EXPECT_EQ(err ? err.text() : "", c.wantErr);
    if (c.wantId) {
      EXPECT_TRUE(err.Is(*c.wantId));
    }
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(updater.recorded, c.wantRecorded);
    EXPECT_EQ(Messages(), c.wantLog);
  }
}

// Start-up runs the store's updater.
TEST_F(UpdaterTest, StartUpRunsTheStoreUpdater) {
  // A database at version 0 has no step to 1, so the error shows that start-up hands on the
  // updater's result. The second half takes the fresh-install path through the same call.
  Reset(true, "0");
  EXPECT_EQ(service::UpdateStoreSchema().text(), "No corresponding function");
  Reset(false, std::nullopt);
  EXPECT_FALSE(service::UpdateStoreSchema());
  EXPECT_EQ(ReadAll(VersionPath()), "1");
}

}  // namespace
}  // namespace orvxia::updater
