// One statement run for its effect, as the stores write: prepared on the connection, bound to
// ?1..?N in the order given, stepped once; the failure of its preparing or its step, with SQLite's
// message.
#pragma once

#include <string_view>

#include "core/result.h"
#include "db/statement.h"

namespace sivo::db {

template <class... Values>
Status run_statement(sqlite3* connection, std::string_view sql, const Values&... values) {
  auto stmt = Statement::prepare(connection, sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_in_order(values...);
  return stmt->run();
}

}  // namespace sivo::db
