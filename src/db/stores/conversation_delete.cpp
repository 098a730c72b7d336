#include "db/stores/conversation_delete.h"

#include <string>
#include <string_view>

#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kDependentDeletes[] = {
    "DELETE FROM messages WHERE conversation_id = ?1",
    "DELETE FROM transcripts WHERE conversation_id = ?1",
    "DELETE FROM conversation_context_snapshots WHERE conversation_id = ?1",
    "DELETE FROM conversation_usage WHERE conversation_id = ?1",
    "DELETE FROM operator_events WHERE conversation_id = ?1",
    "DELETE FROM chat_client_turns WHERE conversation_id = ?1",
    "DELETE FROM operator_resume_state WHERE conversation_id = ?1",
    "DELETE FROM operator_resume_states WHERE conversation_id = ?1",
    "DELETE FROM operator_sessions WHERE conversation_id = ?1",
    "DELETE FROM commitments WHERE conversation_id = ?1",
    "DELETE FROM commitment_reads WHERE conversation_id = ?1",
    "DELETE FROM conversation_worklog WHERE conversation_id = ?1",
    "DELETE FROM conversation_compactions WHERE conversation_id = ?1",
};

Status run_delete(sqlite3* connection, std::string_view sql, int64_t conversation_id) {
  auto stmt = Statement::prepare(connection, sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id);
  return stmt->run();
}

}  // namespace

Status delete_conversation_cascade(Database& db, int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  for (std::string_view sql : kDependentDeletes) {
    auto done = run_delete(writer.get(), sql, conversation_id);
    if (done) continue;
    if (done.error().message.find("no such table") != std::string::npos) continue;
    return fail(std::string(sql) + ": " + done.error().message);
  }
  return run_delete(writer.get(), "DELETE FROM conversations WHERE id = ?1", conversation_id);
}

}  // namespace sivo::db
