// Reading the rows of a prepared statement the way the stores do: each row handed to the reader
// in turn, up to the last one. Two ways to meet a failed step: `each_row` ends there quietly (what
// was read stands, as for a listing that shows what it could), `each_row_checked` ends there with
// SQLite's message.
#pragma once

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

}  // namespace sivo::db
