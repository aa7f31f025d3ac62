#include "sqlite/statement.h"

#include <mutex>

namespace orvxia::sqlite {
namespace {

// Scoped hold of a connection's own (recursive) mutex, so that a call and the
// reading of its error message see the same failure.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mu_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mu_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mu_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mu_;
};

}  // namespace

Error SqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Error Exec(sqlite3* db, const std::string& sql) {
  ConnectionLock lock(db);
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return SqliteError(db);
  return {};
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  ConnectionLock lock(db);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqliteError(db);
  }
  return Statement(db, stmt);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Error Statement::bindText(int index, std::string_view text) {
  // A null pointer would bind NULL; the store only ever writes texts.
  const char* data = text.data() ? text.data() : "";
  ConnectionLock lock(db_);
  if (sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return SqliteError(db_);
  }
  return {};
}

Result<bool> Statement::Step() {
  ConnectionLock lock(db_);
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      // Ends the statement's read transaction now rather than at the next use.
      sqlite3_reset(stmt_);
      return false;
    default: {
      Error err = SqliteError(db_);
      sqlite3_reset(stmt_);
      return err;
    }
  }
}

std::string Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace orvxia::sqlite
