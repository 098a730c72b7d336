// SQL on one connection: prepared statements whose outside values are always bound parameters
// (SQL text is fixed in the code, never assembled from input), and batches of fixed SQL text.
// Error texts are SQLite's own messages, which row operations return as they stand.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::db {

class ConnectionGuard;

class Statement {
 public:
  // Prepares the first statement of `sql`; the error is SQLite's message.
  static Result<Statement> prepare(sqlite3* connection, std::string_view sql);
  // The same, reusing the guarded connection's prepared copy of `sql` when it has one that is not
  // in use (else preparing and keeping one). The statement goes back reset and unbound when this
  // object ends, which must be before the guard ends. For fixed SQL text run often.
  static Result<Statement> prepare_cached(ConnectionGuard& guard, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, like ?1 in the SQL text. A failed bind is reported by the
  // next step().
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, std::nullptr_t);
  // Binds the bytes as a BLOB (a text binding would have SQLite read them as UTF-8).
  Statement& bind_blob(int index, std::string_view bytes);
  template <std::integral T>
  requires(!std::same_as<T, int64_t>) Statement& bind(int index, T value) {
    return bind(index, static_cast<int64_t>(value));
  }
  // Binds `values` to ?1..?N in the order given.
  template <class... Values>
  Statement& bind_in_order(const Values&... values) {
    [[maybe_unused]] int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps once and succeeds on a row or on done; for statements run for their effect.
  Status run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int column_type(int column) const { return sqlite3_column_type(stmt_, column); }
  bool column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double column_double(int column) const { return sqlite3_column_double(stmt_, column); }
  // The column as text ("" for NULL).
  std::string column_text(int column) const;
  // The column as text without a copy ("" for NULL); valid until the next step or reset.
  std::string_view column_view(int column) const;
  // The column's bytes as stored ("" for NULL), whatever their type.
  std::string column_blob(int column) const;
  // The column when its stored value is text; nothing for any other type.
  std::optional<std::string> column_if_text(int column) const;

  // Rows changed and the newest row id of this statement's connection.
  int64_t changes() const { return sqlite3_changes64(connection_); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(connection_); }

 private:
  Statement(sqlite3* connection, sqlite3_stmt* stmt, bool* in_use = nullptr)
      : connection_(connection), stmt_(stmt), cached_in_use_(in_use) {}
  void note_bind(int rc);
  // Finalizes an owned statement, or hands a cached one back to its connection's cache.
  void release();

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* cached_in_use_ = nullptr;  // set for a statement borrowed from the connection's cache
  std::optional<std::string> bind_error_;
};

// Prepares from the held connection's statement cache, or afresh when `cached` is false (at open,
// where nothing is to stay cached on the writer).
struct Preparer {
  ConnectionGuard& writer;
  bool cached = true;
  Result<Statement> operator()(std::string_view sql) const;
};

// Runs every statement of `sql` in order and stops at the first failure; the statements before it
// stay applied. The error is SQLite's message.
Status exec_batch(sqlite3* connection, std::string_view sql);

// exec_batch whose failure is dropped: for statements that are harmless when already applied.
void exec_guarded(sqlite3* connection, std::string_view sql);

}  // namespace sivo::db
