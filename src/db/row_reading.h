// Reading the rows of a prepared statement the way the stores do: each row handed to the reader
// in turn, up to the last one. Two ways to meet a failed step: `each_row` ends there quietly (what
// was read stands, as for a listing that shows what it could), `each_row_checked` ends there with
// SQLite's message. A lookup of one value reads the first column of the first row, none when there
// is no row or its step failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "db/statement.h"

namespace sivo::db {

template <class Read>
void each_row(Statement& stmt, Read&& read) {
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) return;
    read(std::as_const(stmt));
  }
}

template <class Read>
Status each_row_checked(Statement& stmt, Read&& read) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    read(std::as_const(stmt));
  }
}

inline std::optional<int64_t> first_int64(Statement& stmt) {
  auto row = stmt.step();
  if (!row || !*row) return std::nullopt;
  return stmt.column_int64(0);
}

inline std::optional<std::string> first_text(Statement& stmt) {
  auto row = stmt.step();
  if (!row || !*row) return std::nullopt;
  return stmt.column_text(0);
}

// None for a NULL too.
inline std::optional<std::string> first_if_text(Statement& stmt) {
  auto row = stmt.step();
  if (!row || !*row) return std::nullopt;
  return stmt.column_if_text(0);
}

}  // namespace sivo::db
