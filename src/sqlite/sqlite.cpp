#include "sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "sqlite/statement.h"
#include "utils/files.h"

namespace orvxia::sqlite {

const std::string CmdCreateObjectsTable = Sprintf(
    "CREATE TABLE IF NOT EXISTS %s( uuid VARCHAR(64) PRIMARY KEY, type VARCHAR(64) NULL, srpsalt VARCHAR(64) NULL, "
    "userAesKey VARCHAR(64) NULL, local VARCHAR(64) NULL, server VARCHAR(64) NULL );",
    kTableName);

namespace {

const std::string kSelectUUIDSet = Sprintf("SELECT uuid, type FROM %s", kTableName);
const std::string kSelectRow = Sprintf("SELECT * FROM %s WHERE uuid = ?", kTableName);
const std::string kInsertOrReplace = Sprintf(
    "INSERT OR REPLACE INTO %s(uuid, type, srpsalt, userAESKey, local, server) VALUES (?, ?, ?, ?, ?, ?)", kTableName);
// A sync pass's write of one row as one statement: the same row as
// readServer and insertRow make, the acknowledged entryCSN kept ("0" when
// there is none).
const std::string kUpsertKeepingServer = Sprintf(
    "INSERT INTO %s(uuid, type, srpsalt, userAESKey, local, server) VALUES (?, ?, ?, ?, ?, '0') "
    "ON CONFLICT(uuid) DO UPDATE SET type = excluded.type, srpsalt = excluded.srpsalt, "
    "userAESKey = excluded.userAESKey, local = excluded.local, "
    "server = CASE WHEN IFNULL(server, '') = '' THEN '0' ELSE server END",
    kTableName);
const std::string kUpdateServer = Sprintf("UPDATE %s SET server = ? WHERE uuid = ?", kTableName);
const std::string kDelete = Sprintf("DELETE FROM %s WHERE uuid = ?", kTableName);
const std::string kSelectSyncingInfo = Sprintf("SELECT uuid, local, server FROM %s", kTableName);
const std::string kSelectSyncView = Sprintf("SELECT uuid, local, server, type FROM %s", kTableName);
const std::string kSelectUUIDs = Sprintf("SELECT uuid FROM %s", kTableName);
const std::string kSelectUserSecrets = Sprintf(
    "SELECT uuid, srpsalt, userAESKey FROM %s WHERE IFNULL(srpsalt, '') != '' OR IFNULL(userAESKey, '') != ''",
    kTableName);
const std::string kSelectSrpSalt = Sprintf("SELECT srpsalt FROM %s WHERE uuid = ?", kTableName);
const std::string kUpdateSrpSalt = Sprintf("UPDATE %s SET srpsalt = ? WHERE uuid = ?", kTableName);
const std::string kSelectUserAESKey = Sprintf("SELECT userAESKey FROM %s WHERE uuid = ?", kTableName);
const std::string kUpdateUserAESKey = Sprintf("UPDATE %s SET userAESKey = ? WHERE uuid = ?", kTableName);

const char kClosedText[] = "sqlite store is closed";

// Runs a statement that returns no rows, with texts bound in order.
template <class... T>
Error execWrite(sqlite3* db, const std::string& sql, const T&... args) {
  Result<Statement> stmt = Statement::Prepare(db, sql);
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindTexts(args...)) return err;
  Result<bool> row = stmt->Step();
  return row.ok() ? Error() : row.error();
}

// The text of the first column of the first row; "" when there is none.
Result<std::string> queryText(sqlite3* db, const std::string& sql, const std::string& uuid) {
  Result<Statement> stmt = Statement::Prepare(db, sql);
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindTexts(uuid)) return err;
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  return *row ? stmt->ColumnText(0) : std::string();
}

// The first half of a sync pass's write of one row: the acknowledged
// entryCSN to keep ("0" when there is no row or no value).
Result<std::string> readServer(Statement& selectRow, const std::string& uuid) {
  Error err = selectRow.BindTexts(uuid);
  Result<bool> row = err ? Result<bool>(err) : selectRow.Step();
  if (!row.ok()) return Errorf("query uuid(%s) failed: %v", uuid, row.error());
  // Columns in table order: uuid, type, srpsalt, userAesKey, local, server.
  std::string server = *row ? selectRow.ColumnText(5) : std::string();
  selectRow.Reset();  // ends the read before the write
  return server.empty() ? std::string("0") : server;
}

// The second half: replace the row, keeping `server`.
Error insertRow(Statement& insert, const LocalEntryCSN& r, const std::string& server) {
  Error err = insert.BindTexts(r.uuid, r.dataType, r.srpsalt, r.userAESKey, r.localEntryCSN, server);
  if (!err) {
    if (Result<bool> done = insert.Step(); !done.ok()) err = done.error();
  }
  if (err) return Errorf("insert %s entryCSN failed: %v", r.dataType, err);
  return {};
}

// Makes the database file, or narrows an existing one, to mode 0600 before
// SQLite opens it; SQLite gives its -wal and -shm files the same mode.
Error ensurePrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return utils::ErrnoError("open", path, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = utils::ErrnoError("chmod", path, errno);
  ::close(fd);
  return err;
}

}  // namespace

SQLite::~SQLite() { close(); }

std::shared_ptr<SQLite> SQLite::make(std::string path, Error* createErr) {
  std::shared_ptr<SQLite> store(new SQLite(std::move(path)));
  // Nobody else can see the object yet: no lock needed.
  *createErr = store->openLocked();
  if (!*createErr) *createErr = Exec(store->db_, CmdCreateObjectsTable);
  return store;
}

void SQLite::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // Every statement is finalised before its operation releases mu_, so this
  // is a real close: in WAL mode it checkpoints and removes the -wal file.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error SQLite::openLocked() {
  if (inMemory_) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error err = db ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return err;
    }
    db_ = db;
    return {};
  }
  if (Error err = ensurePrivateFile(path_)) return err;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error err = db ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL: a commit is one append to the log and one flush of it (a rollback
  // journal needs at least two: the journal, then the database), and a reader
  // elsewhere, such as an operator's sqlite3 shell, never blocks our writes.
  // FULL: that flush happens at every commit, so a committed write survives
  // a power loss, not only a crash of the agent. Should the file system not
  // support WAL, SQLite stays with its rollback journal, which with FULL is
  // just as durable.
  Error err = Exec(db, "PRAGMA journal_mode=WAL");
  if (!err) err = Exec(db, "PRAGMA synchronous=FULL");
  if (err) {
    sqlite3_close_v2(db);
    return err;
  }
  db_ = db;
  return {};
}

template <class Lock>
Result<sqlite3*> SQLite::acquire(Lock& lock) {
  lock = Lock(mu_);
  if (!db_ && !closed_) {
    // The file could not be opened when the object was made (or last time):
    // try again, and make the table that could not be made then. A failure
    // of the latter shows in the statements that follow.
    if constexpr (std::is_same_v<Lock, std::shared_lock<std::shared_mutex>>) {
      lock.unlock();
      {
        std::unique_lock exclusive(mu_);
        if (!db_ && !closed_) {
          if (Error err = openLocked()) return err;
          (void)Exec(db_, CmdCreateObjectsTable);
        }
      }
      lock.lock();
    } else {
      if (Error err = openLocked()) return err;
      (void)Exec(db_, CmdCreateObjectsTable);
    }
  }
  if (!db_) return Error(kClosedText);
  return db_;
}

Result<std::unordered_map<std::string, std::string>> SQLite::GetUUIDSet() {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("query all map failed: %v", db.error());
  Result<Statement> stmt = Statement::Prepare(*db, kSelectUUIDSet);
  if (!stmt.ok()) return Errorf("query all map failed: %v", stmt.error());
  std::unordered_map<std::string, std::string> out;
  for (bool first = true;; first = false) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return Errorf(first ? "query all map failed: %v" : "query all data map failed: %v", row.error());
    if (!*row) break;
    out[stmt->ColumnText(0)] = stmt->ColumnText(1);
  }
  return out;
}

Error SQLite::UpdateLocalEntryCSN(const std::string& dataType, const std::string& uuid, const std::string& srpsalt,
                                  const std::string& userAESKey, const std::string& localEntryCSN) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("query uuid(%s) failed: %v", uuid, db.error());
  Result<Statement> selectRow = Statement::Prepare(*db, kSelectRow);
  if (!selectRow.ok()) return Errorf("query uuid(%s) failed: %v", uuid, selectRow.error());
  Result<std::string> server = readServer(*selectRow, uuid);
  if (!server.ok()) return server.error();
  Result<Statement> insert = Statement::Prepare(*db, kInsertOrReplace);
  if (!insert.ok()) return Errorf("insert %s entryCSN failed: %v", dataType, insert.error());
  return insertRow(*insert, LocalEntryCSN{dataType, uuid, srpsalt, userAESKey, localEntryCSN}, *server);
}

Error SQLite::UpdateLocalEntryCSNs(std::span<const LocalEntryCSN> rows, size_t* failedRow, size_t rowsPerTransaction) {
  rowsPerTransaction = std::max<size_t>(rowsPerTransaction, 1);
  for (size_t start = 0; start < rows.size(); start += rowsPerTransaction) {
    size_t notStored = 0;
    if (Error err = writeChunk(rows.subspan(start, std::min(rowsPerTransaction, rows.size() - start)), &notStored)) {
      if (failedRow) *failedRow = start + notStored;
      return err;
    }
  }
  return {};
}

// One transaction of a batch. The exclusive lock keeps every other statement
// of the process out of it (they share the connection); it is released
// between transactions, so waiting operations get their turn.
Error SQLite::writeChunk(std::span<const LocalEntryCSN> rows, size_t* notStored) {
  *notStored = 0;
  std::unique_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("begin local entryCSN batch failed: %v", db.error());
  // IMMEDIATE takes the write lock now (waiting for another process under
  // the busy timeout) instead of failing on the first write.
  if (Error err = Exec(*db, "BEGIN IMMEDIATE")) return Errorf("begin local entryCSN batch failed: %v", err);

  Error rowErr;
  size_t i = 0;
  {
    // One statement a row instead of a read and a write: half the work. A
    // failure is told as the two statements told it: the read's error when
    // the row cannot be read, else the write's.
    Result<Statement> selectRow = Statement::Prepare(*db, kSelectRow);
    Result<Statement> upsert = Statement::Prepare(*db, kUpsertKeepingServer);
    if (!selectRow.ok()) {
      rowErr = Errorf("query uuid(%s) failed: %v", rows[0].uuid, selectRow.error());
    } else if (!upsert.ok()) {
      rowErr = Errorf("insert %s entryCSN failed: %v", rows[0].dataType, upsert.error());
    } else {
      for (; i < rows.size(); ++i) {
        const LocalEntryCSN& r = rows[i];
        Error err = upsert->BindTexts(r.uuid, r.dataType, r.srpsalt, r.userAESKey, r.localEntryCSN);
        if (!err) {
          if (Result<bool> done = upsert->Step(); !done.ok()) err = done.error();
        }
        if (err) {
          Result<std::string> read = readServer(*selectRow, r.uuid);
          rowErr = read.ok() ? Errorf("insert %s entryCSN failed: %v", r.dataType, err) : read.error();
          break;
        }
      }
    }
  }  // statements finalised before the commit

  // After a failed row, keep the rows before it, as single calls would have.
  // Some failures (disk full, I/O) make SQLite roll back on its own.
  if (sqlite3_get_autocommit(*db)) {
    *notStored = 0;
    return rowErr ? rowErr : Error("commit local entryCSN batch failed: transaction was rolled back");
  }
  if (Error err = Exec(*db, "COMMIT")) {
    (void)Exec(*db, "ROLLBACK");
    *notStored = 0;
    return rowErr ? rowErr : Errorf("commit local entryCSN batch failed: %v", err);
  }
  *notStored = i;
  return rowErr;
}

Error SQLite::UpdateServerEntryCSN(const std::string& uuid, const std::string& serverEntryCSN) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  Error err = db.ok() ? execWrite(*db, kUpdateServer, serverEntryCSN, uuid) : db.error();
  return err ? Errorf("update server entryCSN failed: %v", err) : Error();
}

Error SQLite::DeleteUser(const std::string& uuid) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  Error err = db.ok() ? execWrite(*db, kDelete, uuid) : db.error();
  return err ? Errorf("delete user failed: %v", err) : Error();
}

// Like writeChunk: one transaction under the exclusive lock, the rows before
// a failed one committed.
Error SQLite::ApplyServerAcks(std::span<const ServerAck> acks, size_t* failedRow) {
  if (failedRow) *failedRow = 0;
  if (acks.empty()) return {};
  std::unique_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("begin acknowledgement batch failed: %v", db.error());
  if (Error err = Exec(*db, "BEGIN IMMEDIATE")) return Errorf("begin acknowledgement batch failed: %v", err);

  Error rowErr;
  size_t i = 0;
  {
    Result<Statement> update = Statement::Prepare(*db, kUpdateServer);
    Result<Statement> remove = Statement::Prepare(*db, kDelete);
    if (!update.ok()) {
      rowErr = Errorf("update server entryCSN failed: %v", update.error());
    } else if (!remove.ok()) {
      rowErr = Errorf("delete user failed: %v", remove.error());
    } else {
      for (; i < acks.size(); ++i) {
        const ServerAck& a = acks[i];
        Statement& stmt = a.deleted ? *remove : *update;
        Error err = a.deleted ? stmt.BindTexts(a.uuid) : stmt.BindTexts(a.serverEntryCSN, a.uuid);
        if (!err) {
          if (Result<bool> done = stmt.Step(); !done.ok()) err = done.error();
        }
        stmt.Reset();
        if (err) {
          rowErr = a.deleted ? Errorf("delete user failed: %v", err) : Errorf("update server entryCSN failed: %v", err);
          break;
        }
      }
    }
  }  // statements finalised before the commit

  if (sqlite3_get_autocommit(*db)) {  // SQLite rolled back on its own (disk full, I/O)
    return rowErr ? rowErr : Error("commit acknowledgement batch failed: transaction was rolled back");
  }
  if (Error err = Exec(*db, "COMMIT")) {
    (void)Exec(*db, "ROLLBACK");
    return rowErr ? rowErr : Errorf("commit acknowledgement batch failed: %v", err);
  }
  if (failedRow) *failedRow = i;
  return rowErr;
}

namespace {
// Rows of `query` (uuid, local, server[, type]) keyed by uuid.
Result<std::unordered_map<std::string, DbObject>> ReadSyncingRows(sqlite3* db, const std::string& query, bool withType) {
  Result<Statement> stmt = Statement::Prepare(db, query);
  if (!stmt.ok()) return Errorf("query syncing info failed: %v", stmt.error());
  std::unordered_map<std::string, DbObject> out;
  for (bool first = true;; first = false) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return Errorf(first ? "query syncing info failed: %v" : "scan syncing info failed: %v", row.error());
    if (!*row) break;
    DbObject obj;
    obj.UUID = stmt->ColumnText(0);
    obj.Local = stmt->ColumnText(1);
    obj.Server = stmt->ColumnText(2);
    if (withType) obj.Type = stmt->ColumnText(3);
    std::string key = obj.UUID;
    out[std::move(key)] = std::move(obj);
  }
  return out;
}
}  // namespace

Result<std::unordered_map<std::string, DbObject>> SQLite::GetAllObjectsSyncingInfo() {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("query syncing info failed: %v", db.error());
  return ReadSyncingRows(*db, kSelectSyncingInfo, false);
}

Result<std::unordered_map<std::string, DbObject>> SQLite::GetSyncView() {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("query syncing info failed: %v", db.error());
  return ReadSyncingRows(*db, kSelectSyncView, true);
}

Result<std::unordered_map<std::string, std::pair<std::string, std::string>>> SQLite::GetUserSecrets() {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("query user secrets failed: %v", db.error());
  Result<Statement> stmt = Statement::Prepare(*db, kSelectUserSecrets);
  if (!stmt.ok()) return Errorf("query user secrets failed: %v", stmt.error());
  std::unordered_map<std::string, std::pair<std::string, std::string>> out;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return Errorf("query user secrets failed: %v", row.error());
    if (!*row) break;
    out[stmt->ColumnText(0)] = {stmt->ColumnText(1), stmt->ColumnText(2)};
  }
  return out;
}

Result<std::shared_ptr<SQLite>> SQLite::CopyInMemory() {
  std::shared_ptr<SQLite> copy(new SQLite(path_, true));
  // Nobody else can see the copy yet: no lock needed on its side.
  if (Error err = copy->openLocked()) return Errorf("copy the store failed: %v", err);
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("copy the store failed: %v", db.error());
  // One step: the whole file under one read transaction, so the copy is the
  // store as it was at one moment (a batch of acknowledgements is in it
  // whole or not at all).
  sqlite3_backup* backup = sqlite3_backup_init(copy->db_, "main", *db, "main");
  if (!backup) return Errorf("copy the store failed: %v", Error(sqlite3_errmsg(copy->db_)));
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    return Errorf("copy the store failed: %v", Error(sqlite3_errstr(step != SQLITE_DONE ? step : finish)));
  }
  return copy;
}

Result<int64_t> SQLite::GetObjectNum() {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Error("query uuid failed");
  Result<Statement> stmt = Statement::Prepare(*db, kSelectUUIDs);
  if (!stmt.ok()) return Error("query uuid failed");
  int64_t count = 0;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return Error("query uuid failed");
    if (!*row) return count;
    ++count;
  }
}

Result<std::string> SQLite::GetSrpSalt(const std::string& uuid) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  Result<std::string> salt = db.ok() ? queryText(*db, kSelectSrpSalt, uuid) : Result<std::string>(db.error());
  if (!salt.ok()) return Errorf("query srpsalt failed: %v", salt.error());
  return salt;
}

Error SQLite::UpdateSrpSalt(const std::string& uuid, const std::string& srpsalt) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  Error err = db.ok() ? execWrite(*db, kUpdateSrpSalt, srpsalt, uuid) : db.error();
  return err ? Errorf("update srpsalt failed: %v", err) : Error();
}

Result<std::string> SQLite::GetUserAESKey(const std::string& uuid) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  Result<std::string> key = db.ok() ? queryText(*db, kSelectUserAESKey, uuid) : Result<std::string>(db.error());
  if (!key.ok()) return Errorf("query userAESKey failed: %v", key.error());
  return key;
}

Error SQLite::UpdateUserAESKey(const std::string& uuid, const std::string& userAESKey) {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  Error err = db.ok() ? execWrite(*db, kUpdateUserAESKey, userAESKey, uuid) : db.error();
  return err ? Errorf("update userAESKey failed: %v", err) : Error();
}

Result<ConnectionSettings> SQLite::GetConnectionSettings() {
  std::shared_lock<std::shared_mutex> lock;
  Result<sqlite3*> db = acquire(lock);
  if (!db.ok()) return Errorf("query connection settings failed: %v", db.error());
  auto pragma = [&](const char* sql) -> Result<Statement> {
    Result<Statement> stmt = Statement::Prepare(*db, sql);
    Result<bool> row = stmt.ok() ? stmt->Step() : Result<bool>(stmt.error());
    if (!row.ok()) return row.error();
    if (!*row) return Error(std::string(sql) + " returned no row");
    return stmt;
  };
  Result<Statement> journal = pragma("PRAGMA journal_mode");
  Result<Statement> synchronous = journal.ok() ? pragma("PRAGMA synchronous") : journal.error();
  Result<Statement> busy = synchronous.ok() ? pragma("PRAGMA busy_timeout") : synchronous.error();
  if (!busy.ok()) return Errorf("query connection settings failed: %v", busy.error());
  ConnectionSettings out;
  out.journalMode = journal->ColumnText(0);
  out.synchronous = synchronous->ColumnInt(0);
  out.busyTimeoutMs = busy->ColumnInt(0);
  out.serialized = sqlite3_db_mutex(*db) != nullptr;
  return out;
}

}  // namespace orvxia::sqlite
