#include "db/stores/messages.h"

#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"
#include "db/statement.h"
#include "db/stores/row_views.h"
#include "db/write_transaction.h"

namespace sivo::db {
namespace {

using nlohmann::json;

void reverse_array(json& array) { std::reverse(array.begin(), array.end()); }

constexpr std::string_view kOrderAscending = " ORDER BY place_at, place_device, order_at, order_device, id";
constexpr std::string_view kOrderDescending =
    " ORDER BY place_at DESC, place_device DESC, order_at DESC, order_device DESC, id DESC";

}  // namespace

void bind_placed_message(Statement& statement, int first, const PlacedMessage& placed) {
  if (placed.reply_key)
    statement.bind(first, *placed.reply_key);
  else
    statement.bind(first, nullptr);
  statement.bind(first + 1, placed.order.at).bind(first + 2, std::string_view(placed.order.device));
  statement.bind(first + 3, placed.order.place_at)
      .bind(first + 4, std::string_view(placed.order.place_device));
}

Result<PlacedMessage> place_new_message(ConnectionGuard& writer, const Database& db, int64_t conversation_id,
                                        std::optional<int64_t> reply_to,
                                        const std::optional<MessageOrder>& carried) {
  // The clock value now: the wall clock in milliseconds, or one past the conversation's latest
  // when that is later. Then the answered message's place and its own place id, when it is one
  // of the conversation's.
  auto read = Statement::prepare_cached(
      writer,
      "SELECT MAX(CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER), COALESCE((SELECT "
      "MAX(order_at) FROM messages WHERE conversation_id = ?1), 0) + 1), a.place_at, a.place_device, "
      "COALESCE(a.reply_to, a.id) FROM (SELECT 1) LEFT JOIN messages a ON a.id = ?2 AND a.conversation_id = ?1");
  if (!read) return std::unexpected(read.error());
  read->bind(1, conversation_id).bind(2, reply_to.value_or(0));
  auto row = read->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error{"the next message's place could not be read"});
  PlacedMessage placed;
  const bool answers = read->column_type(3) == SQLITE_INTEGER;
  if (answers) placed.reply_key = read->column_int64(3);
  if (carried) {
    placed.order = *carried;
  } else {
    placed.order.at = read->column_int64(0);
    placed.order.device = db.device_id();
  }
  if (placed.order.place_at == 0) {
    if (answers) {
      placed.order.place_at = read->column_int64(1);
      placed.order.place_device = read->column_text(2);
    } else {
      placed.order.place_at = placed.order.at;
      placed.order.place_device = placed.order.device;
    }
  }
  return placed;
}

Result<int64_t> append_chat_message_row(Database& db, int64_t conversation_id, std::string_view role,
                                        std::string_view content, std::optional<std::string_view> attachments,
                                        std::optional<int64_t> reply_to,
                                        const std::optional<MessageOrder>& carried) {
  const std::string cut = text::truncate_chars_marked(content, kMaxMessageChars);
  auto writer = db.lock_database_connection();
  // One transaction around an append: the message, its journal and index rows, the conversation's
  // new time and the commitment queue become visible together, and the file takes one commit (and
  // at most one checkpoint) per append instead of one per statement.
  WriteTransaction transaction(writer);

  // Only the message the new one would follow can match: the newest, or for an answer the newest
  // of those standing at the place of the message it answers (its question, and the answers
  // stored for that question before it). An answer to a later question that reads the same is
  // not a repeat.
  Result<PlacedMessage> placed = place_new_message(writer, db, conversation_id, reply_to, carried);
  if (!placed) return std::unexpected(placed.error());
  std::optional<int64_t> duplicate;
  {
    auto check = Statement::prepare_cached(
        writer,
        "WITH place(a, d) AS (SELECT place_at, place_device FROM messages WHERE id = ?4 AND "
        "conversation_id = ?1) "
        "SELECT id FROM messages WHERE conversation_id = ?1 AND role = ?2 AND content = ?3 AND id = "
        "(SELECT MAX(id) FROM messages WHERE conversation_id = ?1 AND (NOT EXISTS (SELECT 1 FROM place) OR "
        "(place_at, place_device) = (SELECT a, d FROM place)))");
    if (!check) return std::unexpected(check.error());
    check->bind(1, conversation_id).bind(2, role).bind(3, cut).bind(4, reply_to.value_or(0));
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    if (*row) duplicate = check->column_int64(0);
  }

  if (duplicate) {
    if (attachments && !text::trim(*attachments).empty()) {
      auto fill = Statement::prepare_cached(
          writer,
          "UPDATE messages SET attachments = ?1 WHERE id = ?2 AND (attachments IS NULL OR attachments = '')");
      if (!fill) return std::unexpected(fill.error());
      fill->bind(1, *attachments).bind(2, *duplicate);
      if (auto ran = fill->run(); !ran) return std::unexpected(ran.error());
    }
    if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
    return *duplicate;
  }

  int64_t id = 0;
  {
    // The answered message's own place id, so an answer to an answer stands with the question
    // both answer; null when reply_to is not a message of this conversation.
    auto insert = Statement::prepare_cached(
        writer,
        "INSERT INTO messages (conversation_id, role, content, attachments, created_at, reply_to, order_at, "
        "order_device, place_at, place_device) VALUES (?1, ?2, ?3, ?4, datetime('now'), ?5, ?6, ?7, ?8, ?9)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, conversation_id).bind(2, role).bind(3, cut);
    if (attachments)
      insert->bind(4, *attachments);
    else
      insert->bind(4, nullptr);
    bind_placed_message(*insert, 5, *placed);
    if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
    id = insert->last_insert_rowid();
  }

  // Activity moves the conversation up the recent-chats list; same hold, so no writer sees the
  // message without the new time stamp. A failure here does not undo the stored message.
  if (auto touch = Statement::prepare_cached(
          writer, "UPDATE conversations SET updated_at = datetime('now') WHERE id = ?1")) {
    touch->bind(1, conversation_id);
    (void)touch->run();
  }

  if (role == "assistant") {
    if (auto queue = Statement::prepare_cached(
            writer, "INSERT OR IGNORE INTO commitment_reads (message_id, conversation_id) VALUES (?1, ?2)")) {
      queue->bind(1, id).bind(2, conversation_id);
      (void)queue->run();
    }
  }
  if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
  return id;
}

Result<json> recent_messages(Database& db, int64_t conversation_id, int64_t limit) {
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare_cached(writer,
                                "SELECT id, role, content, created_at, attachments FROM messages WHERE "
                                "conversation_id = ?1" +
                                    std::string(kOrderDescending) + " LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id).bind(2, limit);
  auto rows = collect_rows(*stmt, message_json_from_row);
  if (rows) reverse_array(*rows);
  return rows;
}

Result<MessagePage> read_message_page(Database& db, int64_t conversation_id, int64_t limit,
                                      MessageCursorKind kind, int64_t cursor_id) {
  auto writer = db.lock_database_connection();
  // The cursor's place in the conversation's order: its own row's when it is a message of the
  // conversation, else where a message of that id stored before messages carried their place
  // would stand.
  constexpr std::string_view kCursor =
      "WITH at_cursor(pa, pd, oa, od, i) AS (SELECT COALESCE(c.place_at, ?2), COALESCE(c.place_device, ''), "
      "COALESCE(c.order_at, ?2), COALESCE(c.order_device, ''), ?2 FROM (SELECT 1) LEFT JOIN messages c ON "
      "c.id = ?2 AND c.conversation_id = ?1) ";
  constexpr std::string_view kRow = "(place_at, place_device, order_at, order_device, id) ";
  constexpr std::string_view kAtCursor =
      " (at_cursor.pa, at_cursor.pd, at_cursor.oa, at_cursor.od, at_cursor.i)";
  Result<Statement> stmt = [&] {
    switch (kind) {
      case MessageCursorKind::kAfter:
        return Statement::prepare_cached(
            writer, std::string(kCursor) +
                        "SELECT id, role, content, created_at, attachments FROM messages, at_cursor WHERE "
                        "conversation_id = ?1 AND " +
                        std::string(kRow) + ">" + std::string(kAtCursor) + std::string(kOrderAscending) +
                        " LIMIT ?3");
      case MessageCursorKind::kBefore:
      case MessageCursorKind::kUpTo:
        return Statement::prepare_cached(
            writer, std::string(kCursor) +
                        "SELECT id, role, content, created_at, attachments FROM messages, at_cursor WHERE "
                        "conversation_id = ?1 AND " +
                        std::string(kRow) + (kind == MessageCursorKind::kUpTo ? "<=" : "<") +
                        std::string(kAtCursor) + std::string(kOrderDescending) + " LIMIT ?3");
      case MessageCursorKind::kNewest:
        break;
    }
    return Statement::prepare_cached(writer,
                                     "SELECT id, role, content, created_at, attachments FROM messages WHERE "
                                     "conversation_id = ?1" +
                                         std::string(kOrderDescending) + " LIMIT ?2");
  }();
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id);
  if (kind == MessageCursorKind::kNewest)
    stmt->bind(2, limit + 1);
  else
    stmt->bind(2, cursor_id).bind(3, limit + 1);
  auto rows = collect_rows(*stmt, message_json_from_row);
  if (!rows) return std::unexpected(rows.error());
  MessagePage page;
  page.has_more = static_cast<int64_t>(rows->size()) > limit;
  if (page.has_more) rows->erase(rows->begin() + limit, rows->end());
  if (kind != MessageCursorKind::kAfter) reverse_array(*rows);
  page.items = std::move(*rows);
  return page;
}

int64_t count_conversation_messages(Database& db, int64_t conversation_id) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(reader, "SELECT COUNT(*) FROM messages WHERE conversation_id = ?1");
  if (!stmt) return 0;
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

int64_t conversation_stored_chars(Database& db, int64_t conversation_id) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(
      reader, "SELECT COALESCE(SUM(LENGTH(content)), 0) FROM messages WHERE conversation_id = ?1");
  if (!stmt) return 0;
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

}  // namespace sivo::db
