/*
 * Exercises the SQLite store of synced objects against a real file in the sandbox. The tests write
 * through the store and read the rows back through a second, raw connection, which also plants
 * triggers, views and locks to provoke failures. The fixture gives its tests an empty store,
 * obtained after the old one is removed, because removal closes the object that GetInstance handed
 * out before. Later tests cover batches, commit counts, concurrent use, a killed process, and
 * removal or reopening of the file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sqlite/sqlite.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::sqlite {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the anonymous
// namespace below. It makes a failed comparison of maps show readable rows.
void PrintTo(const DbObject& o, std::ostream* out) {
  *out << "{" << o.UUID << " " << o.Type << " local=" << o.Local << " server=" << o.Server << "}";
}

namespace {

using orvxia::testing::FileMode;
using orvxia::testing::SandboxRoot;
using namespace std::chrono_literals;

std::string DbPath() { return utils::GetDataFolder(kDBFileName); }

// A second, independent connection to the store's file: to look at what the
// store wrote without trusting its own reads, and to plant faults.
class RawDb {
 public:
  // Opens without the create flag, so a missing file is reported here instead of being replaced by
  // an empty database. The store must therefore have opened its file first. The check is an EXPECT
  // because a constructor cannot use the returning ASSERT form.
  RawDb() {
    EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  // SQLite accepts a null handle here, and a handle from a failed open has to be closed as well.
  ~RawDb() { sqlite3_close_v2(db_); }

  // Runs one or several statements separated by semicolons. A failed ASSERT returns from this
  // helper alone; the calling test is marked as failed but goes on.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
  }

  // Every row, in uuid order, NULL shown as "<null>".
  std::vector<std::vector<std::string>> Rows() {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    const char* sql = "SELECT uuid, type, srpsalt, userAesKey, local, server FROM Objects ORDER BY uuid";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < 6; ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        // A NULL column comes back as a null pointer, from which no std::string may be built. The
        // marker also keeps NULL apart from an empty string, a difference the store's own reads do
        // not show.
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

// Builds the expected value for the syncing-info query: the uuid and the two CSNs are set, the
// remaining members keep their defaults.
DbObject Syncing(std::string uuid, std::string local, std::string server) {
  DbObject o;
  o.UUID = std::move(uuid);
  o.Local = std::move(local);
  o.Server = std::move(server);
  return o;
}

// Starts a test with no store file and a fresh instance. The data folder has to exist before
// GetInstance, which opens the file and makes the table, so a RawDb can be used before the first
// write.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SandboxRoot();
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    ASSERT_FALSE(RemoveSqliteDB());
    store_ = GetInstance();
  }
  void TearDown() override {
    // Gives up the fixture's reference before the file is removed.
    store_.reset();
    EXPECT_FALSE(RemoveSqliteDB());
  }
  std::shared_ptr<SQLite> store_;
};

TEST_F(StoreTest, WritesLeaveTheRowsDescribed) {
  using Step = std::function<Error(SQLite&)>;
  auto local = [](std::string type, std::string uuid, std::string salt, std::string key, std::string csn) -> Step {
    // Captures by value because the step runs later, when the arguments of the outer call are
    // gone.
    return [=](SQLite& s) { return s.UpdateLocalEntryCSN(type, uuid, salt, key, csn); };
  };
  auto ack = [](std::string uuid, std::string csn) -> Step {
    return [=](SQLite& s) { return s.UpdateServerEntryCSN(uuid, csn); };
  };
  // Rows are written as uuid, type, salt, key, local CSN, server CSN. The server column is "0"
  // until an acknowledgement arrives, and a local pass leaves an existing one alone: local C1,
  // acknowledged C1, then local C2 ends as local C2 with server C1.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Rows want;
  } cases[] = {
      {"a new object is not acknowledged", {local("user", "u1", "", "", "C1")}, {{"u1", "user", "", "", "C1", "0"}}},
      {"an acknowledgement survives the next pass",
       {local("user", "u1", "", "", "C1"), ack("u1", "C1"), local("user", "u1", "", "", "C1")},
       {{"u1", "user", "", "", "C1", "C1"}}},
      {"a changed entry keeps the older acknowledgement",
       {local("group", "g1", "", "", "C1"), ack("g1", "C1"), local("group", "g1", "", "", "C2")},
       {{"g1", "group", "", "", "C2", "C1"}}},
      {"a pass replaces salt, key and type, empty ones included",
       {local("user", "u1", "", "", "C1"),
        [](SQLite& s) { return s.UpdateSrpSalt("u1", "salt"); },
        [](SQLite& s) { return s.UpdateUserAESKey("u1", "a2V5"); },
        local("group", "u1", "", "", "C1")},
       {{"u1", "group", "", "", "C1", "0"}}},
      {"the salt and key a password update leaves",
       {local("user", "u1", "", "", "C1"),
        [](SQLite& s) { return s.UpdateSrpSalt("u1", "salt"); },
        [](SQLite& s) { return s.UpdateUserAESKey("u1", "a2V5"); }},
       {{"u1", "user", "salt", "a2V5", "C1", "0"}}},
      {"an empty acknowledgement counts as none", {local("user", "u1", "", "", "C1"), ack("u1", ""),
                                                   local("user", "u1", "", "", "C1")},
       {{"u1", "user", "", "", "C1", "0"}}},
      {"updates of an unknown uuid change nothing",
       {local("user", "u1", "", "", "C1"), ack("nope", "C9"),
        [](SQLite& s) { return s.UpdateSrpSalt("nope", "s"); },
        [](SQLite& s) { return s.UpdateUserAESKey("nope", "k"); }},
       {{"u1", "user", "", "", "C1", "0"}}},
      {"an acknowledged deletion removes only its row",
       {local("user", "u1", "", "", "C1"), local("group", "g1", "", "", "C2"),
        [](SQLite& s) { return s.DeleteUser("g1"); }, [](SQLite& s) { return s.DeleteUser("never-there"); }},
       {{"u1", "user", "", "", "C1", "0"}}},
      {"a deleted object comes back unacknowledged",
       {local("user", "u1", "", "", "C1"), ack("u1", "C1"), [](SQLite& s) { return s.DeleteUser("u1"); },
        local("user", "u1", "", "", "C1")},
       {{"u1", "user", "", "", "C1", "0"}}},
      {"quotes and non-ASCII bytes are values, not SQL",
       {local("user", "x'); DROP TABLE Objects; --", "", "", "caf\xC3\xA9")},
       {{"x'); DROP TABLE Objects; --", "user", "", "", "caf\xC3\xA9", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(RemoveSqliteDB());
    // A new store for this case. The fixture's store_ was closed by the removal just before and
    // would answer with errors.
    std::shared_ptr<SQLite> store = GetInstance();
    for (const Step& step : c.steps) {
      Error err = step(*store);
      EXPECT_FALSE(err) << err.text();
    }
    // Reads while the store is still open, so what is compared is what it has committed for other
    // connections to see.
    EXPECT_EQ(RawDb().Rows(), c.want);
  }
}

TEST_F(StoreTest, ReadsReturnWhatIsStored) {
  // Plants the rows directly, including one with NULL in its columns other than the uuid, so that
  // the reads are tested without relying on the store's writes.
  RawDb raw;
  raw.Exec(
      "INSERT INTO Objects VALUES ('u1','user','s1','k1','C1','C1'), ('g1','group','','','C2','0'),"
      "('n1', NULL, NULL, NULL, NULL, NULL)");

  Result<std::unordered_map<std::string, std::string>> set = store_->GetUUIDSet();
  ASSERT_TRUE(set.ok()) << set.error().text();
  // NULL is read as an empty string: n1 has no type in the file and appears with "".
  EXPECT_EQ(*set, (std::unordered_map<std::string, std::string>{{"u1", "user"}, {"g1", "group"}, {"n1", ""}}));

  Result<std::unordered_map<std::string, DbObject>> info = store_->GetAllObjectsSyncingInfo();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(*info, (std::unordered_map<std::string, DbObject>{
                       {"u1", Syncing("u1", "C1", "C1")},
                       {"g1", Syncing("g1", "C2", "0")},
                       {"n1", Syncing("n1", "", "")},
                   }));

  Result<int64_t> num = store_->GetObjectNum();
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(*num, 3);

  // A uuid that is not stored gives success with an empty value, just like NULL or an empty
  // column. A caller cannot tell these apart from the result.
  struct Case {
    std::string uuid, salt, key;
  } cases[] = {{"u1", "s1", "k1"}, {"g1", "", ""}, {"n1", "", ""}, {"missing", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    Result<std::string> salt = store_->GetSrpSalt(c.uuid);
    Result<std::string> key = store_->GetUserAESKey(c.uuid);
    ASSERT_TRUE(salt.ok() && key.ok());
    EXPECT_EQ(*salt, c.salt);
    EXPECT_EQ(*key, c.key);
  }
}

TEST_F(StoreTest, EmptyStore) {
  Result<int64_t> num = store_->GetObjectNum();
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(*num, 0);
  Result<std::unordered_map<std::string, std::string>> set = store_->GetUUIDSet();
  ASSERT_TRUE(set.ok());
  // No rows is a successful, empty answer and not an error.
  EXPECT_TRUE(set->empty());
}

// Each case plants a fault through a second connection, then runs one
// operation and expects its exact error text.
TEST_F(StoreTest, ErrorTexts) {
  // A view in place of the table fails while stepping: on the first row, or
  // only on the second one (integer overflow of abs()).
  const std::string noTable = "DROP TABLE Objects";
  // The view keeps the table's column names, so preparing a SELECT succeeds and the error appears
  // when the row is computed. That separates the "row" cases from the "query" cases, where the
  // table is missing at prepare time.
  const std::string failFirstRow =
      "DROP TABLE Objects; CREATE VIEW Objects AS SELECT abs(-9223372036854775807-1) AS uuid, 'user' AS type, "
      "'' AS srpsalt, '' AS userAesKey, '' AS local, '' AS server";
  // UNION ALL hands over its first row before computing the second. A plain UNION would have to
  // remove duplicates and could fail before the first row came out.
  const std::string failSecondRow =
      "DROP TABLE Objects; CREATE VIEW Objects AS SELECT 'u1' AS uuid, 'user' AS type, '' AS srpsalt, "
      "'' AS userAesKey, '' AS local, '' AS server UNION ALL SELECT abs(-9223372036854775807-1), '', '', '', '', ''";
  // RAISE(ABORT) fails the statement with the text 'injected', which then appears at the end of
  // the store's error. The trigger fires per row, so the statement must touch at least one.
  auto trigger = [](const char* when) {
    return std::string("CREATE TRIGGER fault BEFORE ") + when + " ON Objects BEGIN SELECT RAISE(ABORT, 'injected'); END";
  };
  // Brings both return kinds to one string. An Error gives its text directly; a Result that
  // succeeds gives "<ok>", so an operation that missed its fault shows up plainly in the
  // comparison.
  auto text = [](const auto& result) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(result)>, Error>) {
      return result.text();
    } else {
      return result.ok() ? "<ok>" : result.error().text();
    }
  };
  // Two rows of different types: the expected texts name u1 and "user", so they also show that the
  // batch stopped at its first row.
  const std::vector<LocalEntryCSN> pass = {{"user", "u1", "", "", "C"}, {"group", "g1", "", "", "C"}};
  struct Case {
    std::string name;
    std::string fault;
    std::function<std::string(SQLite&)> run;
    std::string want;
  } cases[] = {
      {"uuid set, query", noTable, [&](SQLite& s) { return text(s.GetUUIDSet()); },
       "query all map failed: no such table: Objects"},
      {"uuid set, row", failSecondRow, [&](SQLite& s) { return text(s.GetUUIDSet()); },
       "query all data map failed: integer overflow"},
      {"local, query", noTable, [&](SQLite& s) { return text(s.UpdateLocalEntryCSN("user", "u1", "", "", "C")); },
       "query uuid(u1) failed: no such table: Objects"},
      {"local, row", failFirstRow,
       [&](SQLite& s) { return text(s.UpdateLocalEntryCSN("user", "u1", "", "", "C")); },
       "query uuid(u1) failed: integer overflow"},
      {"local, insert", trigger("INSERT"),
       [&](SQLite& s) { return text(s.UpdateLocalEntryCSN("group", "g1", "", "", "C")); },
       "insert group entryCSN failed: injected"},
      // A pass of rows fails as the single calls do.
      {"pass, query", noTable, [&](SQLite& s) { return text(s.UpdateLocalEntryCSNs(pass)); },
       "query uuid(u1) failed: no such table: Objects"},
      {"pass, view", failFirstRow, [&](SQLite& s) { return text(s.UpdateLocalEntryCSNs(pass)); },
       "query uuid(u1) failed: integer overflow"},
      {"pass, insert", trigger("INSERT"), [&](SQLite& s) { return text(s.UpdateLocalEntryCSNs(pass)); },
       "insert user entryCSN failed: injected"},
      {"server", trigger("UPDATE"), [&](SQLite& s) { return text(s.UpdateServerEntryCSN("u0", "C")); },
       "update server entryCSN failed: injected"},
      {"delete", trigger("DELETE"), [&](SQLite& s) { return text(s.DeleteUser("u0")); },
       "delete user failed: injected"},
      {"syncing info, query", noTable, [&](SQLite& s) { return text(s.GetAllObjectsSyncingInfo()); },
       "query syncing info failed: no such table: Objects"},
      {"syncing info, row", failSecondRow, [&](SQLite& s) { return text(s.GetAllObjectsSyncingInfo()); },
       "scan syncing info failed: integer overflow"},
      {"object number", noTable, [&](SQLite& s) { return text(s.GetObjectNum()); }, "query uuid failed"},
      {"object number, row", failSecondRow, [&](SQLite& s) { return text(s.GetObjectNum()); }, "query uuid failed"},
      {"salt", noTable, [&](SQLite& s) { return text(s.GetSrpSalt("u0")); },
       "query srpsalt failed: no such table: Objects"},
      {"salt update", trigger("UPDATE"), [&](SQLite& s) { return text(s.UpdateSrpSalt("u0", "s")); },
       "update srpsalt failed: injected"},
      {"key", failFirstRow, [&](SQLite& s) { return text(s.GetUserAESKey("u0")); },
       "query userAESKey failed: integer overflow"},
      {"key update", trigger("UPDATE"), [&](SQLite& s) { return text(s.UpdateUserAESKey("u0", "k")); },
       "update userAESKey failed: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(RemoveSqliteDB());
    std::shared_ptr<SQLite> store = GetInstance();
    // Stores u0 before the fault is planted. The UPDATE and DELETE triggers need an existing row
    // to fire on; without u0 those operations would match nothing and succeed.
    ASSERT_FALSE(store->UpdateLocalEntryCSN("user", "u0", "", "", "C0"));
    RawDb().Exec(c.fault);
    EXPECT_EQ(c.run(*store), c.want);
  }
}

TEST_F(StoreTest, BatchWritesLikeSingleCalls) {
  RawDb raw;
  raw.Exec(
      "INSERT INTO Objects VALUES ('acked','user','s','k','C1','C1'), ('empty','user','','','C1',''), "
      "('null','group','s','k','C1',NULL)");
  // Covers an acknowledged row, an empty and a NULL acknowledgement, a new uuid and one uuid given
  // twice. The second entry for 'twice' wins with its type and CSN: group, C5.
  const std::vector<LocalEntryCSN> rows = {
      {"user", "acked", "", "", "C2"},  {"user", "empty", "", "", "C1"}, {"group", "new", "", "", "C3"},
      {"user", "twice", "", "", "C4"}, {"group", "twice", "", "", "C5"}, {"user", "null", "", "", "C6"},
  };
  // One row per transaction separates the two entries for 'twice', while 500 puts the six rows in
  // one. The table is not reset between rounds, so the later rounds also check that repeating a
  // batch leaves the same rows.
  for (size_t perTransaction : {size_t{1}, size_t{2}, size_t{500}}) {
    SCOPED_TRACE(perTransaction);
    size_t failedRow = 99;
    Error err = store_->UpdateLocalEntryCSNs(rows, &failedRow, perTransaction);
    ASSERT_FALSE(err) << err.text();
    // Success leaves the output untouched, so the starting value of 99 remains.
    EXPECT_EQ(failedRow, 99u);
    EXPECT_EQ(raw.Rows(), (Rows{{"acked", "user", "", "", "C2", "C1"},
                                {"empty", "user", "", "", "C1", "0"},
                                {"new", "group", "", "", "C3", "0"},
                                {"null", "user", "", "", "C6", "0"},
                                {"twice", "group", "", "", "C5", "0"}}));
  }
}

TEST_F(StoreTest, BatchFailureKeepsTheRowsBeforeIt) {
  RawDb raw;
  raw.Exec(
      "CREATE TRIGGER fault BEFORE INSERT ON Objects WHEN NEW.uuid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  std::vector<LocalEntryCSN> rows;
  for (const char* uuid : {"a", "b", "c", "bad", "d"}) rows.push_back({"group", uuid, "", "", "C"});
  // 'bad' has index 3. With ten rows per transaction a, b and c share its transaction and still
  // have to be kept; with one they are committed before it is reached. ABORT undoes just the
  // failing statement and leaves the transaction open, which makes keeping them possible.
  struct Case {
    size_t perTransaction;
  } cases[] = {{1}, {2}, {10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perTransaction);
    raw.Exec("DELETE FROM Objects");
    size_t failedRow = 99;
    EXPECT_EQ(store_->UpdateLocalEntryCSNs(rows, &failedRow, c.perTransaction).text(),
              "insert group entryCSN failed: injected");
    // A zero-based index into the list. The entry after it, 'd', must not be written.
    EXPECT_EQ(failedRow, 3u);
    EXPECT_EQ(raw.Rows(), (Rows{{"a", "group", "", "", "C", "0"},
                                {"b", "group", "", "", "C", "0"},
                                {"c", "group", "", "", "C", "0"}}));
  }
}

// A list of acknowledgements leaves the rows as the single calls would, in
// order: later entries of the same uuid win, unknown uuids change nothing.
TEST_F(StoreTest, AcknowledgementsLikeSingleCalls) {
  RawDb raw;
  raw.Exec(
      "INSERT INTO Objects VALUES ('a','user','s','k','C1','0'), ('b','group','','','C2','0'), "
      "('c','user','','','C3','C2'), ('d','user','','','C4','0')");
  // The flag marks a confirmed deletion, which removes the row whatever the CSN field holds. For c
  // the entries C3 and then C2 leave C2, without comparing which is newer; d is updated first and
  // then removed.
  const std::vector<ServerAck> acks = {
      {"a", "C1", false},      {"b", "C2", true},  {"unknown", "C9", false}, {"gone", "", true},
      {"c", "C3", false},      {"c", "C2", false},  // an older confirmation after a newer one: the later wins
      {"d", "C4", false},      {"d", "", true},     // confirmed, then its deletion confirmed
  };
  size_t failedRow = 99;
  Error err = store_->ApplyServerAcks(acks, &failedRow);
  ASSERT_FALSE(err) << err.text();
  // Unlike a local pass, an acknowledgement leaves the salt and key alone: a keeps "s" and "k".
  EXPECT_EQ(raw.Rows(), (Rows{{"a", "user", "s", "k", "C1", "C1"}, {"c", "user", "", "", "C3", "C2"}}));
  // An empty list succeeds, and the pointer for the failed row may be left out.
  EXPECT_FALSE(store_->ApplyServerAcks({}));
}

// A failing row ends the list; the rows before it stay applied.
TEST_F(StoreTest, AcknowledgementFailureKeepsTheRowsBeforeIt) {
  struct Case {
    const char* name;
    const char* trigger;
    std::vector<ServerAck> acks;
    std::string want;
    Rows rows;
  } cases[] = {
      {"update", "BEFORE UPDATE ON Objects WHEN OLD.uuid = 'bad'",
       {{"a", "A1", false}, {"gone", "", true}, {"bad", "B1", false}, {"c", "C1", false}},
       "update server entryCSN failed: injected",
       {{"a", "user", "", "", "L", "A1"}, {"bad", "user", "", "", "L", "0"}, {"c", "user", "", "", "L", "0"}}},
      {"delete", "BEFORE DELETE ON Objects WHEN OLD.uuid = 'bad'",
       {{"a", "A1", false}, {"bad", "", true}, {"c", "", true}},
       "delete user failed: injected",
       {{"a", "user", "", "", "L", "A1"}, {"bad", "user", "", "", "L", "0"}, {"c", "user", "", "", "L", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDb raw;
    // The trigger goes first: one left by a delete case would abort the clearing of the table when
    // it met 'bad'.
    raw.Exec("DROP TRIGGER IF EXISTS fault; DELETE FROM Objects");
    raw.Exec("INSERT INTO Objects VALUES ('a','user','','','L','0'), ('bad','user','','','L','0'), "
             "('c','user','','','L','0')");
    raw.Exec(std::string("CREATE TRIGGER fault ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    size_t failedRow = 99;
    EXPECT_EQ(store_->ApplyServerAcks(c.acks, &failedRow).text(), c.want);
    // The index counts list entries, not changed rows. In the update case 'gone' matches no row
    // but still takes position 1, so 'bad' is at 2; in the delete case it is at 1.
    EXPECT_EQ(failedRow, c.name == std::string("update") ? 2u : 1u);
    // c comes after the failure and keeps its "0" or its row, while a keeps the acknowledgement
    // applied before it.
    EXPECT_EQ(raw.Rows(), c.rows);
  }
}

// The whole list is one commit. In WAL mode every commit appends the pages
// it changed to the log, so a commit per row would add a frame per row; one
// transaction adds the few pages the rows live on.
TEST_F(StoreTest, AcknowledgementsAreOneCommit) {
  std::vector<LocalEntryCSN> rows;
  std::vector<ServerAck> acks;
  for (int i = 0; i < 300; ++i) {
    const std::string uuid = "u" + std::to_string(i);
    rows.push_back({"user", uuid, "", "", "C"});
    // Multiples of ten are deletions: 30 of the 300, which leaves 270 rows.
    acks.push_back({uuid, "C", i % 10 == 0});
  }
  ASSERT_FALSE(store_->UpdateLocalEntryCSNs(rows));
  // Estimates the frames in the log from its size, taking pages of 4096 bytes. A frame also has a
  // 24-byte header and the file one of 32 bytes, so 100 frames take 412032 bytes and the division
  // gives 100. The surplus adds no extra frame until 170 frames. A missing file gives -1, which
  // keeps it apart from an empty log.
  auto walFrames = [] {
    struct stat st{};
    if (::stat((DbPath() + "-wal").c_str(), &st) != 0) return int64_t{-1};
    return static_cast<int64_t>(st.st_size) / 4096;
  };
  // Moves the log's content into the database and cuts the log to zero length, so the frames
  // counted next come from the acknowledgements and not from the rows stored above.
  RawDb().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(walFrames(), 0);
  ASSERT_FALSE(store_->ApplyServerAcks(acks));
  // The lower bound catches a call that reported success without writing.
  EXPECT_GT(walFrames(), 0);
  EXPECT_LT(walFrames(), 30);  // a commit per row: at least 300
  Result<int64_t> n = store_->GetObjectNum();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 270);
  // The measure tells the two apart: single calls commit once per row.
  RawDb().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Skips the multiples of ten because those rows were deleted above, and an update that matches
  // nothing adds no frame. From 1 to 120 that leaves 120 - 12 = 108 commits.
  for (int i = 1; i <= 120; ++i) {
    if (i % 10 != 0) {
      ASSERT_FALSE(store_->UpdateServerEntryCSN("u" + std::to_string(i), "D"));  // 108 rows
    }
  }
  EXPECT_GE(walFrames(), 100);
}

// A plan works on a copy: what it writes stays there, and the file keeps
// every byte (its -wal file too) while the copy still reads the rows as
// they were, acknowledgements included.
TEST_F(StoreTest, AMemoryCopyHoldsTheRowsAndKeepsItsWritesToItself) {
  ASSERT_FALSE(store_->UpdateLocalEntryCSN("user", "u1", "salt", "key", "c1"));
  ASSERT_FALSE(store_->UpdateLocalEntryCSN("group", "g1", "", "", "c2"));
  ASSERT_FALSE(store_->UpdateServerEntryCSN("u1", "c1"));
  // The snapshots are taken while the store stays open. Closing the last connection would normally
  // fold the log into the database and change both files without the copy being involved.
  const auto before = RawDb().Rows();
  const std::string wal = DbPath() + "-wal";
  const std::string fileBefore = utils::ReadFile(DbPath()).value(), walBefore = utils::ReadFile(wal).value();

  auto copy = store_->CopyInMemory();
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  auto view = (*copy)->GetSyncView();
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->size(), 2u);
  EXPECT_EQ(view->at("u1").Server, "c1");
  EXPECT_EQ(view->at("g1").Server, "0");
  EXPECT_EQ((*copy)->GetUserAESKey("u1").value(), "key");
  // One new uuid and one that exists already, so the copy has to both insert and overwrite.
  const LocalEntryCSN rows[] = {{"user", "u2", "", "", "c3"}, {"user", "u1", "", "", "c9"}};
  ASSERT_FALSE((*copy)->UpdateLocalEntryCSNs(rows));
  ASSERT_FALSE((*copy)->DeleteUser("g1"));
  // Two rows were copied, u2 came in and g1 went out, so the count is 2 again; the CSN of u1 below
  // shows that the content did change.
  EXPECT_EQ((*copy)->GetObjectNum().value(), 2);
  EXPECT_EQ((*copy)->GetSyncView()->at("u1").Local, "c9");
  // Releases the copy before the comparison, so that closing it is covered too.
  copy->reset();

  EXPECT_EQ(RawDb().Rows(), before);
  EXPECT_EQ(utils::ReadFile(DbPath()).value(), fileBefore);
  EXPECT_EQ(utils::ReadFile(wal).value(), walBefore);
  EXPECT_EQ(store_->GetObjectNum().value(), 2);
}

TEST_F(StoreTest, RunsWithDurableSettings) {
  Result<ConnectionSettings> settings = store_->GetConnectionSettings();
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ(settings->journalMode, "wal");
  EXPECT_EQ(settings->synchronous, 2);  // FULL
  EXPECT_EQ(settings->busyTimeoutMs, 5000);
  EXPECT_TRUE(settings->serialized);
  // Writes while the store is open, so the log files are there to be checked; they normally
  // disappear when the last connection closes.
  ASSERT_FALSE(store_->UpdateLocalEntryCSN("user", "u1", "", "", "C1"));
  // The file holds AES keys: owner only, and its log files alike.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(FileMode(DbPath() + suffix), 0600u);
  }
}

// A write that returned success is in the file even when the process dies
// right after, without closing anything.
TEST(StoreCrash, ReportedWritesSurviveAKilledProcess) {
  // Uses no fixture, because StoreTest would hold an open store in the parent when the child is
  // forked. The child exits with 3 if a write fails, which the expected death by SIGKILL tells
  // apart from success.
  SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  ASSERT_FALSE(RemoveSqliteDB());
  // The child opens the store itself: a connection must not cross a fork.
  EXPECT_EXIT(
      {
        std::shared_ptr<SQLite> store = GetInstance();
        std::vector<LocalEntryCSN> rows;
        for (int i = 0; i < 1001; ++i) rows.push_back({"user", "u" + std::to_string(i), "", "", "C"});
        if (store->UpdateLocalEntryCSNs(rows, nullptr, 500) || store->UpdateServerEntryCSN("u7", "C")) std::_Exit(3);
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // The first open in this process after the child's death. The child closed nothing, so SQLite
  // has to recover its commits from the log it left.
  std::shared_ptr<SQLite> store = GetInstance();
  Result<int64_t> num = store->GetObjectNum();
  ASSERT_TRUE(num.ok());
  // At 500 rows per transaction the 1001 rows make two full transactions and a last one holding
  // u1000 alone, so a lost final commit would show.
  EXPECT_EQ(*num, 1001);
  Result<std::unordered_map<std::string, DbObject>> info = store->GetAllObjectsSyncingInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["u7"].Server, "C");
  EXPECT_EQ((*info)["u1000"].Local, "C");
  store.reset();
  EXPECT_FALSE(RemoveSqliteDB());
}

// Sync passes written in batches while acknowledgements arrive one by one on
// another thread: neither side fails (no SQLITE_BUSY, no waiting out the busy
// timeout), and every acknowledgement is in place afterwards.
TEST_F(StoreTest, BatchAndAcknowledgementsConcurrently) {
  constexpr int kObjects = 2000;
  std::vector<LocalEntryCSN> pass;
  for (int i = 0; i < kObjects; ++i) pass.push_back({"user", "u" + std::to_string(i), "", "", "C1"});
  // The rows have to exist before the acknowledgements start, since an acknowledgement for an
  // unknown uuid changes nothing and reports no error.
  ASSERT_FALSE(store_->UpdateLocalEntryCSNs(pass));

  std::atomic<bool> acksDone = false;
  // Written by the acknowledging thread and read after the join, so it needs no lock.
  std::vector<std::string> ackErrors;
  std::thread acks([&] {
    for (int i = 0; i < kObjects; i += 2) {
      if (Error err = store_->UpdateServerEntryCSN("u" + std::to_string(i), "C1")) ackErrors.push_back(err.text());
    }
    acksDone = true;
  });
  // Passes in short transactions for as long as acknowledgements arrive.
  int passes = 0;
  // Runs at least one pass even if the acknowledgements finish first. At 50 rows per transaction a
  // pass of 2000 rows has 40 commits, and between them the other thread gets its chance to write.
  do {
    Error err = store_->UpdateLocalEntryCSNs(pass, nullptr, 50);
    ASSERT_FALSE(err) << err.text();
    ++passes;
  } while (!acksDone);
  acks.join();
  EXPECT_EQ(ackErrors, std::vector<std::string>{});
  // Goes into the test report without being checked, as the number depends on timing.
  RecordProperty("passes", passes);

  Result<std::unordered_map<std::string, DbObject>> info = store_->GetAllObjectsSyncingInfo();
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info->size(), size_t{kObjects});
  // The passes rewrote these same rows during the acknowledgements, so a pass that put back an
  // older server value would be caught here.
  for (int i = 0; i < kObjects; i += 2) {
    ASSERT_EQ((*info)["u" + std::to_string(i)].Server, "C1") << i;
  }
}

// Another process holding the write lock for a while: the store waits under
// its busy timeout instead of failing.
TEST_F(StoreTest, WaitsForAnotherWriter) {
  RawDb other;
  // Takes the write lock at once; a plain BEGIN would wait for the first write to do so.
  other.Exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    // Well below the store's busy timeout of 5000 ms, so the lock is gone before the store gives
    // up.
    std::this_thread::sleep_for(300ms);
    other.Exec("COMMIT");
  });
  Error err = store_->UpdateLocalEntryCSN("user", "u1", "", "", "C1");
  release.join();
  EXPECT_FALSE(err) << err.text();
}

TEST_F(StoreTest, RemovalStartsAnEmptyStore) {
  ASSERT_FALSE(store_->UpdateLocalEntryCSN("user", "u1", "", "", "C1"));
  // A second reference keeps the closed object alive. It can still be called below, and its
  // address cannot be reused by the new store, so comparing the pointers means something.
  std::shared_ptr<SQLite> old = store_;
  ASSERT_FALSE(RemoveSqliteDB());
  for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(utils::IsFileExist(DbPath() + suffix)) << suffix;
  }
  // A holder of the old object gets an error, never the old file back.
  EXPECT_EQ(old->UpdateServerEntryCSN("u1", "C1").text(), "update server entryCSN failed: sqlite store is closed");
  // The failed call must not have created the file again.
  EXPECT_FALSE(utils::IsFileExist(DbPath()));

  store_ = GetInstance();
  EXPECT_NE(store_, old);
  EXPECT_TRUE(utils::IsFileExist(DbPath()));
  Result<int64_t> num = store_->GetObjectNum();
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(*num, 0);
  // Until the next removal, repeated calls return the same object.
  EXPECT_EQ(GetInstance(), store_);
}

// A reset removes the store while the sync thread is writing: the writer's
// calls either land in a store or fail as closed; nothing else happens.
TEST_F(StoreTest, RemovalWhileInUse) {
  std::atomic<bool> stop = false;
  std::vector<std::string> unexpected;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Asks for the instance on each turn, so the thread moves to the new store after a removal.
      // The returned pointer keeps the object alive for the length of the call.
      Error err = GetInstance()->UpdateLocalEntryCSN("user", "u" + std::to_string(i % 50), "", "", "C");
      // A removal between getting the instance and writing gives this one text, for the uuid of
      // the current turn; other errors are collected and fail the test.
      if (err && err.text() != "query uuid(u" + std::to_string(i % 50) + ") failed: sqlite store is closed") {
        unexpected.push_back(err.text());
      }
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(5ms);
    Error err = RemoveSqliteDB();
    EXPECT_FALSE(err) << err.text();
  }
  // The thread has to be told to stop before the join, and its list is read after it.
  stop = true;
  writer.join();
  EXPECT_EQ(unexpected, std::vector<std::string>{});
}

TEST_F(StoreTest, RemovalFailure) {
  // Clears the path first, because the test puts a folder where the database file would be.
  store_.reset();
  ASSERT_FALSE(RemoveSqliteDB());
  // A non-empty folder where the file should be cannot be removed.
  ASSERT_FALSE(utils::Mkdir(DbPath() + "/x", 0755));
  EXPECT_EQ(RemoveSqliteDB().text(),
            "remove sqlite db failed: remove " + DbPath() + ": Directory not empty");
  // Without this the removal in TearDown would fail on the same folder.
  ASSERT_FALSE(utils::RemoveAll(DbPath()));
}

// Stale log files of a crashed process must not be paired with a new file.
TEST_F(StoreTest, RemovalTakesLeftoverLogFiles) {
  store_.reset();
  ASSERT_FALSE(RemoveSqliteDB());
  for (const std::string suffix : {"-wal", "-shm", "-journal"}) {
    orvxia::testing::WriteAll(DbPath() + suffix, "stale");
  }
  // The main file is already gone here, so this also shows that its absence neither fails the
  // removal nor makes it skip the log files.
  ASSERT_FALSE(RemoveSqliteDB());
  for (const std::string suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(utils::IsFileExist(DbPath() + suffix)) << suffix;
  }
}

// Does without the fixture because SetUp would create the data folder whose absence is being
// tested.
TEST(StoreOpen, UnopenableFileIsRetriedOnEveryOperation) {
  SandboxRoot();
  // Drops an instance left by an earlier test, so that GetInstance below makes a new one and has
  // to open its file with the folder missing.
  ASSERT_FALSE(RemoveSqliteDB());
  ASSERT_FALSE(utils::RemoveAll(utils::GetDataFolder()));
  // No data folder: the object is made anyway and each operation fails.
  std::shared_ptr<SQLite> store = GetInstance();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->DeleteUser("u1").text(),
            "delete user failed: open " + DbPath() + ": No such file or directory");
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  // Once the folder is back, the next operation opens the file and makes
  // the table.
  EXPECT_FALSE(store->DeleteUser("u1"));
  // The same object now stores a row, with no second GetInstance needed after the failed open.
  EXPECT_FALSE(store->UpdateLocalEntryCSN("user", "u1", "", "", "C1"));
  EXPECT_EQ(RawDb().Rows(), (Rows{{"u1", "user", "", "", "C1", "0"}}));
  ASSERT_FALSE(RemoveSqliteDB());
}

}  // namespace
}  // namespace orvxia::sqlite
