#include "db/stores/conversations.h"

#include <nlohmann/json.hpp>

#include "db/row_reading.h"
#include "db/statement.h"
#include "db/statement_run.h"
#include "db/stores/row_views.h"

namespace sivo::db {

using nlohmann::json;

Result<int64_t> insert_conversation_row(Database& db, const RequestContext* ctx, std::string_view title) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "INSERT INTO conversations (user_id, title, created_at, updated_at) "
                                 "VALUES (?1, ?2, datetime('now'), datetime('now'))");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, title);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->last_insert_rowid();
}

Result<int64_t> insert_operator_conversation_row(Database& db, int64_t account_id, std::string_view title) {
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "INSERT INTO conversations (user_id, title, conv_type, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account_id).bind(2, title).bind(3, std::string_view("operator"));
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt->last_insert_rowid();
}

Result<json> list_recent_chat_conversations(Database& db, const RequestContext* ctx, int64_t limit) {
  auto reader = db.lock_read_connection();
  auto stmt =
      Statement::prepare_cached(reader,
                                "SELECT id, title, updated_at FROM conversations WHERE user_id = ?1 AND "
                                "coalesce(conv_type,'chat') = 'chat' ORDER BY updated_at DESC LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx)).bind(2, limit);
  return collect_rows(*stmt, conversation_list_item_from_row);
}

Result<ConversationPage> list_conversations_page(Database& db, const RequestContext* ctx, int64_t limit,
                                                 const std::optional<ConversationCursor>& cursor) {
  auto reader = db.lock_read_connection();
  auto stmt =
      cursor
          ? Statement::prepare_cached(reader,
                                      "SELECT id, title, updated_at FROM conversations\n"
                                      "                         WHERE user_id = ?1 AND "
                                      "coalesce(conv_type,'chat') = 'chat'\n"
                                      "                           AND (updated_at < ?2 OR "
                                      "(updated_at = ?2 AND id < ?3))\n"
                                      "                         ORDER BY updated_at DESC, id DESC LIMIT ?4")
          : Statement::prepare_cached(reader,
                                      "SELECT id, title, updated_at FROM conversations\n"
                                      "                         WHERE user_id = ?1 AND "
                                      "coalesce(conv_type,'chat') = 'chat'\n"
                                      "                         ORDER BY updated_at DESC, id DESC LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, current_account_id(ctx));
  if (cursor)
    stmt->bind(2, cursor->before_updated_at).bind(3, cursor->before_id).bind(4, limit + 1);
  else
    stmt->bind(2, limit + 1);
  auto rows = collect_rows(*stmt, conversation_list_item_from_row);
  if (!rows) return std::unexpected(rows.error());
  ConversationPage page;
  page.has_more = static_cast<int64_t>(rows->size()) > limit;
  if (page.has_more) rows->erase(rows->begin() + limit, rows->end());
  page.items = std::move(*rows);
  return page;
}

int64_t count_chat_conversations(Database& db, const RequestContext* ctx) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(
      reader,
      "SELECT COUNT(*) FROM conversations WHERE user_id = ?1 AND coalesce(conv_type,'chat') = 'chat'");
  if (!stmt) return 0;
  stmt->bind(1, current_account_id(ctx));
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

std::optional<json> get_conversation_summary(Database& db, const RequestContext* ctx,
                                             int64_t conversation_id) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(reader,
                                        "SELECT id, title, updated_at, coalesce(conv_type,'chat')\n"
                                        "             FROM conversations WHERE id = ?1 AND user_id = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, conversation_id).bind(2, current_account_id(ctx));
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto detail = conversation_detail_from_row(*stmt);
  if (!detail) return std::nullopt;
  return std::move(*detail);
}

Result<bool> conversation_belongs_to_account(Database& db, const RequestContext* ctx,
                                             int64_t conversation_id) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(reader, "SELECT 1 FROM conversations WHERE id = ?1 AND user_id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id).bind(2, current_account_id(ctx));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

Status rename_conversation_row(Database& db, const RequestContext* ctx, int64_t conversation_id,
                               std::string_view title) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "UPDATE conversations SET title = ?1, updated_at = datetime('now') WHERE id = ?2 AND user_id = ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, title).bind(2, conversation_id).bind(3, current_account_id(ctx));
  return stmt->run();
}

std::optional<std::string> read_conversation_decisions_text(Database& db, const RequestContext* ctx,
                                                            int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(), "SELECT decisions FROM conversations WHERE id = ?1 AND user_id = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, conversation_id).bind(2, current_account_id(ctx));
  return first_if_text(*stmt);
}

Status write_conversation_decisions_text(Database& db, const RequestContext* ctx, int64_t conversation_id,
                                         std::string_view decisions) {
  auto writer = db.lock_database_connection();
  return run_statement(writer.get(), "UPDATE conversations SET decisions = ?1 WHERE id = ?2 AND user_id = ?3",
                       decisions, conversation_id, current_account_id(ctx));
}

}  // namespace sivo::db
