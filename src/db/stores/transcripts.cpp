#include "db/stores/transcripts.h"

#include "core/json.h"
#include "db/connection_guard.h"
#include "db/statement.h"
#include "db/stores/row_views.h"

namespace sivo::db {
namespace {

using nlohmann::json;

// The rows the account (?1) may see: its conversations', and the owner's own conversation-less
// rows (?2 is 1 for the owner).
#define SIVO_VISIBLE_TRANSCRIPT                                                                \
  "(conversation_id IN (SELECT id FROM conversations WHERE user_id = ?1) OR (conversation_id " \
  "IS NULL AND ?2 = 1))"

int64_t is_owner(const RequestContext* ctx) { return current_account_id(ctx) == kOwnerAccountId ? 1 : 0; }

}  // namespace

Result<json> list_transcripts(Database& db, const RequestContext* ctx, int64_t limit) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "SELECT session_id, conversation_id, model, updated_at, created_at,\n"
                                 "                        LENGTH(messages_json) as size_bytes\n"
                                 "                 FROM transcripts WHERE " SIVO_VISIBLE_TRANSCRIPT
                                 "\n                 ORDER BY updated_at DESC\n"
                                 "                 LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, is_owner(ctx)).bind(3, limit);
  return collect_rows(*stmt, [](const Statement& row) -> Result<json> {
    return json{{"conversation_id", row.column_is_null(1) ? json(nullptr) : json(row.column_int64(1))},
                {"created_at", row.column_text(4)},
                {"model", row.column_text(2)},
                {"session_id", row.column_text(0)},
                {"size_bytes", row.column_int64(5)},
                {"updated_at", row.column_text(3)}};
  });
}

std::optional<Transcript> read_transcript(Database& db, const RequestContext* ctx,
                                          std::string_view session_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "SELECT messages_json, model FROM transcripts WHERE session_id = ?3 AND " SIVO_VISIBLE_TRANSCRIPT);
  if (!stmt) return std::nullopt;
  stmt->bind(1, current_account_id(ctx)).bind(2, is_owner(ctx)).bind(3, session_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  Transcript out;
  auto parsed = parse_json(stmt->column_text(0));
  if (parsed && parsed->is_array()) out.messages = std::move(*parsed);
  out.model = stmt->column_text(1);
  return out;
}

Status delete_transcript(Database& db, const RequestContext* ctx, std::string_view session_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(), "DELETE FROM transcripts WHERE session_id = ?3 AND " SIVO_VISIBLE_TRANSCRIPT);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, is_owner(ctx)).bind(3, session_id);
  return stmt->run();
}

#undef SIVO_VISIBLE_TRANSCRIPT

}  // namespace sivo::db
