#include "db/stores/conversation_copies.h"

#include "db/connection_guard.h"
#include "db/statement.h"
#include "db/stores/row_views.h"
#include "db/write_transaction.h"

namespace sivo::db {

std::expected<ForkOutcome, ForkFailure> fork_conversation(Database& db, const RequestContext* ctx,
                                                          int64_t source_id, std::string_view title,
                                                          std::optional<int64_t> take) {
  const int64_t account = current_account_id(ctx);
  auto writer = db.lock_database_connection();
  WriteTransaction transaction(writer);
  if (!transaction.began()) return std::unexpected(ForkFailure::create_failed);
  {
    auto owned =
        Statement::prepare(writer.get(), "SELECT 1 FROM conversations WHERE id = ?1 AND user_id = ?2");
    if (!owned) return std::unexpected(ForkFailure::not_found);
    owned->bind(1, source_id).bind(2, account);
    auto row = owned->step();
    if (!row || !*row) return std::unexpected(ForkFailure::not_found);
  }
  // The messages taken: the newest kMaxForkMessages in the conversation's order, oldest first,
  // cut to `take`. Each copy keeps its message's place in the order.
  constexpr std::string_view kTaken =
      "WITH newest AS (SELECT id, place_at, place_device, order_at, order_device FROM messages WHERE "
      "conversation_id = ?2 ORDER BY place_at DESC, place_device DESC, order_at DESC, order_device DESC, "
      "id DESC LIMIT ?3), taken AS (SELECT id FROM newest ORDER BY place_at, place_device, order_at, "
      "order_device, id LIMIT ?4) ";
  int64_t count = 0;
  if (!take || *take > 0) {
    auto counted = Statement::prepare(writer.get(), std::string(kTaken) + "SELECT COUNT(*) FROM taken");
    if (!counted) return std::unexpected(ForkFailure::create_failed);
    counted->bind(2, source_id).bind(3, kMaxForkMessages);
    counted->bind(4, take.value_or(kMaxForkMessages));
    auto row = counted->step();
    if (!row) return std::unexpected(ForkFailure::create_failed);
    if (*row) count = counted->column_int64(0);
  }
  int64_t fork_id = 0;
  {
    auto insert = Statement::prepare(writer.get(),
                                     "INSERT INTO conversations (user_id, title, created_at, updated_at) "
                                     "VALUES (?1, ?2, datetime('now'), datetime('now'))");
    if (!insert) return std::unexpected(ForkFailure::create_failed);
    insert->bind(1, account).bind(2, title);
    if (!insert->run()) return std::unexpected(ForkFailure::create_failed);
    fork_id = insert->last_insert_rowid();
  }
  if (count > 0) {
    auto copy = Statement::prepare(
        writer.get(),
        std::string(kTaken) +
            "INSERT INTO messages (conversation_id, role, content, attachments, created_at, order_at, "
            "order_device, place_at, place_device) SELECT ?1, m.role, m.content, m.attachments, "
            "m.created_at, m.order_at, m.order_device, m.place_at, m.place_device FROM taken JOIN messages "
            "m ON m.id = taken.id ORDER BY m.place_at, m.place_device, m.order_at, m.order_device, m.id");
    if (!copy) return std::unexpected(ForkFailure::create_failed);
    copy->bind(1, fork_id)
        .bind(2, source_id)
        .bind(3, kMaxForkMessages)
        .bind(4, take.value_or(kMaxForkMessages));
    if (!copy->run()) return std::unexpected(ForkFailure::create_failed);
  }
  if (!transaction.commit()) return std::unexpected(ForkFailure::create_failed);
  return ForkOutcome{fork_id, count};
}

Result<ConversationExport> load_conversation_for_export(Database& db, const RequestContext* ctx,
                                                        int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  ConversationExport out;
  {
    auto title =
        Statement::prepare(writer.get(), "SELECT title FROM conversations WHERE id = ?1 AND user_id = ?2");
    if (!title) return std::unexpected(title.error());
    title->bind(1, conversation_id).bind(2, current_account_id(ctx));
    auto row = title->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("conversation not found");
    std::optional<std::string> text = title->column_if_text(0);
    if (!text) return fail("conversation has no title");
    out.title = std::move(*text);
  }
  auto messages = Statement::prepare(writer.get(),
                                     "SELECT id, role, content, created_at, attachments FROM messages "
                                     "WHERE conversation_id = ?1 ORDER BY place_at, place_device, order_at, "
                                     "order_device, id");
  if (!messages) return std::unexpected(messages.error());
  messages->bind(1, conversation_id);
  auto rows = collect_rows(*messages, message_json_from_row);
  if (!rows) return std::unexpected(rows.error());
  out.messages = std::move(*rows);
  return out;
}

}  // namespace sivo::db
