#include "db/stores/conversation_speaker.h"

#include "db/row_reading.h"
#include "db/statement.h"
#include "db/statement_run.h"

namespace sivo::db {
namespace {

std::optional<std::string> read_text_column(Database& db, const RequestContext* ctx, int64_t conversation_id,
                                            const char* sql) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(reader, sql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, conversation_id).bind(2, current_account_id(ctx));
  return first_if_text(*stmt);
}

}  // namespace

Status set_conversation_speaker_name(Database& db, const RequestContext* ctx, int64_t conversation_id,
                                     std::string_view name) {
  auto writer = db.lock_database_connection();
  return run_statement(writer.get(),
                       "UPDATE conversations SET speaker_name = ?1 WHERE id = ?2 AND user_id = ?3", name,
                       conversation_id, current_account_id(ctx));
}

std::optional<std::string> read_conversation_speaker_name(Database& db, const RequestContext* ctx,
                                                          int64_t conversation_id) {
  return read_text_column(db, ctx, conversation_id,
                          "SELECT speaker_name FROM conversations WHERE id = ?1 AND user_id = ?2");
}

}  // namespace sivo::db
