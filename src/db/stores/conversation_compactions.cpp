#include "db/stores/conversation_compactions.h"

#include <string_view>

#include "db/row_reading.h"
#include "db/statement.h"
#include "db/statement_run.h"

namespace sivo::db {
namespace {

// The row goes with its conversation (foreign keys are on for every connection).
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS conversation_compactions ("
    "conversation_id INTEGER PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, "
    "record TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT (datetime('now')))";

Status ensure_table(sqlite3* writer) { return exec_batch(writer, kCreateTable); }

}  // namespace

Result<std::optional<std::string>> read_conversation_compaction(Database& db, int64_t conversation_id) {
  {
    auto writer = db.lock_database_connection();
    if (auto made = ensure_table(writer.get()); !made) return std::unexpected(made.error());
  }
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(reader.get(),
                                 "SELECT record FROM conversation_compactions WHERE conversation_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id);
  return first_if_text(*stmt);
}

Status write_conversation_compaction(Database& db, int64_t conversation_id, std::string_view record) {
  auto writer = db.lock_database_connection();
  if (auto made = ensure_table(writer.get()); !made) return made;
  return run_statement(writer.get(),
                       "INSERT INTO conversation_compactions (conversation_id, record) VALUES (?1, ?2) "
                       "ON CONFLICT(conversation_id) DO UPDATE SET record = excluded.record, "
                       "updated_at = datetime('now')",
                       conversation_id, record);
}

}  // namespace sivo::db
