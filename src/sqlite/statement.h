// Internal to the sqlite module: a prepared statement that finalises itself,
// and the one place where an SQLite result code becomes an Error.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::sqlite {

// The connection's error message for the last failed call. The caller must
// hold the connection's mutex from the failing call until here, otherwise a
// failure on another thread could replace the message in between.
Error SqliteError(sqlite3* db);

// Runs statements that return no rows we need (pragmas that only set,
// BEGIN, COMMIT, ROLLBACK, CREATE TABLE).
Error Exec(sqlite3* db, const std::string& sql);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  // Binds texts to the "?" parameters in order, after a reset. A text is
  // never bound as NULL, an empty one included.
  template <class... T>
  Error BindTexts(const T&... texts) {
    reset();
    int index = 0;
    Error err;
    ((err = err ? err : bindText(++index, std::string_view(texts))), ...);
    return err;
  }

  // True with a row to read, false when the statement is done.
  Result<bool> Step();

  // The column's text; NULL reads as "".
  std::string ColumnText(int column) const;
  int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

  // Ends the statement's current run (and with it its read), keeping the
  // bindings.
  void Reset() { sqlite3_reset(stmt_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void reset();
  Error bindText(int index, std::string_view text);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace orvxia::sqlite
