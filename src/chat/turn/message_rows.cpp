#include "chat/turn/message_rows.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"
#include "db/statement.h"
#include "db/stores/messages.h"

namespace sivo::chat {

using db::Statement;

Result<int64_t> insert_assistant_message(db::Database& db, int64_t conversation_id,
                                         std::string_view content) {
  const std::string cut = text::truncate_chars_marked(content, db::kMaxMessageChars);
  auto writer = db.lock_database_connection();
  auto insert =
      Statement::prepare_cached(writer,
                                "INSERT INTO messages (conversation_id, role, content, attachments, "
                                "created_at) VALUES (?1, ?2, ?3, NULL, datetime('now'))");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, conversation_id).bind(2, std::string_view("assistant")).bind(3, cut);
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  return insert->last_insert_rowid();
}

Result<int64_t> save_user_message_once(db::Database& db, int64_t conversation_id, std::string_view text) {
  // The append already hands back the newest row when it is the same "user" words, which is the
  // whole rule here; it reads and writes under one writer hold, so no second copy can slip in.
  return db::append_chat_message_row(db, conversation_id, "user", text, std::nullopt);
}

int64_t read_last_user_message_id(db::Database& db, int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare_cached(
      writer, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE conversation_id = ?1 AND role = 'user'");
  if (!stmt) return 0;
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

Result<nlohmann::json> load_messages_before(db::Database& db, int64_t conversation_id, int64_t highest_id,
                                            int64_t limit) {
  if (limit < 1) return nlohmann::json::array();
  // The page reader takes an exclusive bound.
  const int64_t bound = highest_id == std::numeric_limits<int64_t>::max() ? highest_id : highest_id + 1;
  auto page = db::read_message_page(db, conversation_id, limit, db::MessageCursorKind::kBefore, bound);
  if (!page) return std::unexpected(page.error());
  return std::move(page->items);
}

}  // namespace sivo::chat
