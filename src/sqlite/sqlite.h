// The local object state store: per directory object (user or group) its
// kind, the entryCSN last read from the directory (`local`), the entryCSN the
// cloud last acknowledged (`server`, "0" until then) and, for users, the SRP
// salt and AES key a password update from the cloud left behind.
//
// One SQLite file, sqlite.db in the data folder, with one table, Objects.
// Every value goes into statements as a "?" parameter; only the table name is
// part of the statement texts.
//
// Durability: the connection runs in WAL journal mode with synchronous=FULL,
// so a write that returned success is in the log file on disk and survives a
// crash of the agent and of the host. The file is created with mode 0600: it
// holds the users' AES keys.
//
// Threads: every operation may be called from any thread. They share one
// connection in SQLite's serialized mode; a batch of UpdateLocalEntryCSNs
// takes the connection for itself only for the length of one short
// transaction. Values read from or written to the store are secrets (AES
// keys) and are never logged; error texts carry uuids and types only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error.h"

struct sqlite3;

namespace orvxia::sqlite {

inline constexpr char kTableName[] = "Objects";
inline constexpr char kDBFileName[] = "sqlite.db";
inline constexpr int kBusyTimeoutMs = 5000;

// How many rows UpdateLocalEntryCSNs writes per transaction: as many as the
// cloud takes objects, so a sync pass is one flush to disk, not one for every
// few hundred rows (on a slow disk each flush costs more than the rows
// around it). Each row costs a few microseconds, so even a whole pass holds
// the connection for about a tenth of a second: an acknowledgement waiting
// behind it waits that long, far from the 5000 ms busy timeout.
inline constexpr size_t kRowsPerTransaction = 20000;

// "CREATE TABLE IF NOT EXISTS Objects( uuid VARCHAR(64) PRIMARY KEY, ... );"
extern const std::string CmdCreateObjectsTable;

// One row. PasswdTimeStamp has no column and is always empty.
struct DbObject {
  std::string UUID;
  std::string Type;
  std::string Srpsalt;
  std::string UserAESKey;
  std::string PasswdTimeStamp;
  std::string Local;
  std::string Server;

  bool operator==(const DbObject&) const = default;
};

// The arguments of one UpdateLocalEntryCSN call.
struct LocalEntryCSN {
  std::string dataType;
  std::string uuid;
  std::string srpsalt;
  std::string userAESKey;
  std::string localEntryCSN;
};

// One acknowledgement from the cloud: the row's server entryCSN becomes
// `serverEntryCSN`, or the row is deleted when `deleted` is set.
struct ServerAck {
  std::string uuid;
  std::string serverEntryCSN;
  bool deleted = false;
};

// What the connection runs with (read back from SQLite itself).
struct ConnectionSettings {
  std::string journalMode;  // "wal"
  int64_t synchronous = 0;  // 2 = FULL
  int64_t busyTimeoutMs = 0;
  bool serialized = false;  // the connection has its own mutex
};

class SQLite {
 public:
  ~SQLite();
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  // Every uuid with its type.
  // Errors: "query all map failed: %v", "query all data map failed: %v".
  Result<std::unordered_map<std::string, std::string>> GetUUIDSet();

  // Inserts or replaces the row of uuid with the given type, salt, key and
  // local entryCSN, keeping its server entryCSN ("0" for a new row or an
  // empty value). The read and the write are two statements: an
  // acknowledgement landing in between can be overwritten, and the object
  // is then sent again by the next sync pass.
  // Errors: "query uuid(%s) failed: %v" (uuid), "insert %s entryCSN failed:
  // %v" (dataType).
  Error UpdateLocalEntryCSN(const std::string& dataType, const std::string& uuid, const std::string& srpsalt,
                            const std::string& userAESKey, const std::string& localEntryCSN);

  // Writes each row as UpdateLocalEntryCSN does, in order, rowsPerTransaction
  // rows per transaction; each row is one statement (the acknowledged
  // entryCSN kept in it), so no acknowledgement is lost. A later row of the
  // same uuid wins. Success means every row is on disk. On failure the error
  // is the failing row's UpdateLocalEntryCSN error, or "begin local entryCSN
  // batch failed: %v" / "commit local entryCSN batch failed: %v"; *failedRow
  // (when given) is the index of the first row not stored: rows before it
  // are stored, none after it was tried.
  Error UpdateLocalEntryCSNs(std::span<const LocalEntryCSN> rows, size_t* failedRow = nullptr,
                             size_t rowsPerTransaction = kRowsPerTransaction);

  // Sets the server entryCSN; no row, no change, no error.
  // Error: "update server entryCSN failed: %v".
  Error UpdateServerEntryCSN(const std::string& uuid, const std::string& serverEntryCSN);

  // Deletes the row of a user or a group; no row is no error.
  // Error: "delete user failed: %v".
  Error DeleteUser(const std::string& uuid);

  // Applies acknowledgements in order, each as UpdateServerEntryCSN or
  // DeleteUser would, in one transaction: one flush to disk for the whole
  // list instead of one per row. On failure the error is the failing row's
  // (as those calls word it), or "begin acknowledgement batch failed: %v" /
  // "commit acknowledgement batch failed: %v"; the rows before the failing
  // one stay applied, none after it is tried, and *failedRow (when given) is
  // the index of the first row not applied.
  Error ApplyServerAcks(std::span<const ServerAck> acks, size_t* failedRow = nullptr);

  // Every uuid with a DbObject holding only UUID, Local and Server.
  // Errors: "query syncing info failed: %v", "scan syncing info failed: %v".
  Result<std::unordered_map<std::string, DbObject>> GetAllObjectsSyncingInfo();
  // The same with each row's Type too: what a sync cycle compares its
  // snapshot with, in one scan of the table.
  Result<std::unordered_map<std::string, DbObject>> GetSyncView();

  // uuid -> (salt, base64 AES key) of every row holding either; the sync
  // pass reads them in one query before it overwrites the rows.
  // Error: "query user secrets failed: %v".
  Result<std::unordered_map<std::string, std::pair<std::string, std::string>>> GetUserSecrets();
  // The number of rows. Error: "query uuid failed" (no cause attached).
  Result<int64_t> GetObjectNum();

  // The stored salt; "" when there is no row or no value.
  // Error: "query srpsalt failed: %v".
  Result<std::string> GetSrpSalt(const std::string& uuid);

  // Error: "update srpsalt failed: %v". No row, no change, no error.
  Error UpdateSrpSalt(const std::string& uuid, const std::string& srpsalt);

  // The stored base64 AES key; "" when there is no row or no value.
  // Error: "query userAESKey failed: %v".
  Result<std::string> GetUserAESKey(const std::string& uuid);

  // Error: "update userAESKey failed: %v". No row, no change, no error.
  Error UpdateUserAESKey(const std::string& uuid, const std::string& userAESKey);

  // A private copy of the store as it is now, held in memory: what a run
  // that must leave the file as it is (a plan of the next cycle) works on.
  // Its writes stay in the copy, which goes with the last reference.
  // Error: "copy the store failed: %v".
  Result<std::shared_ptr<SQLite>> CopyInMemory();

  // For diagnostics. Error: "query connection settings failed: %v".
  Result<ConnectionSettings> GetConnectionSettings();

 private:
  friend std::shared_ptr<SQLite> GetInstance();
  friend Error OpenStore();
  friend Error RemoveSqliteDB();

  explicit SQLite(std::string path, bool inMemory = false) : path_(std::move(path)), inMemory_(inMemory) {}
  // Makes the object and creates the table; a failure of the latter is
  // returned in *createErr and the object is made anyway.
  static std::shared_ptr<SQLite> make(std::string path, Error* createErr);
  // Closes the connection once running operations are done; every later
  // operation fails with "sqlite store is closed".
  void close();

  // Opens the connection; the caller holds mu_ exclusively.
  Error openLocked();
  template <class Lock>
  Result<sqlite3*> acquire(Lock& lock);
  Error writeChunk(std::span<const LocalEntryCSN> rows, size_t* notStored);

  const std::string path_;
  const bool inMemory_;  // a copy (CopyInMemory): no file, no journal
  // Shared for each operation, exclusive for opening, closing and a batch
  // transaction (so that no other statement runs inside it). It guards the
  // handle's life; SQLite's own mutex serialises the statements.
  std::shared_mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_; opened on first use
  bool closed_ = false;    // guarded by mu_
};

// The process-wide store, made on first use (file and table created when
// missing). If the table cannot be created, "sql create table failed: %v" is
// logged and the object is returned anyway; if the file cannot be opened,
// each operation tries again and fails with the open error.
std::shared_ptr<SQLite> GetInstance();
// Opens the process-wide store now, as GetInstance would, and reads it once:
// the error of the open, of making the table, or of the read.
Error OpenStore();

// Closes and forgets the store, then removes sqlite.db together with its
// -wal, -shm and -journal files, so the next GetInstance starts empty.
// GetInstance waits while a removal runs. Error: "remove sqlite db failed: %v".
Error RemoveSqliteDB();

}  // namespace orvxia::sqlite
