#include "db/stores/chat_turn_rows.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "db/connection_guard.h"
#include "db/row_reading.h"
#include "db/statement.h"
#include "db/stores/messages.h"
#include "db/stores/usage_reports.h"

namespace sivo::db {

namespace {

// Ends in a rollback unless committed, so any error before the commit leaves nothing written.
class AdmissionTransaction {
 public:
  explicit AdmissionTransaction(ConnectionGuard& writer) : writer_(writer) {}
  ~AdmissionTransaction() {
    if (open_) exec_guarded(writer_.get(), "ROLLBACK");
  }
  AdmissionTransaction(const AdmissionTransaction&) = delete;
  AdmissionTransaction& operator=(const AdmissionTransaction&) = delete;

  Status begin() {
    if (auto began = exec_batch(writer_.get(), "BEGIN IMMEDIATE"); !began)
      return fail("begin: " + began.error().message);
    open_ = true;
    return {};
  }
  Status commit() {
    if (auto done = exec_batch(writer_.get(), "COMMIT"); !done)
      return fail("commit: " + done.error().message);
    open_ = false;
    return {};
  }

 private:
  ConnectionGuard& writer_;
  bool open_ = false;
};

struct PriorTurn {
  int64_t rowid = 0;
  int64_t user_message_id = 0;
};

Result<std::optional<PriorTurn>> find_prior_turn(ConnectionGuard& writer, int64_t account,
                                                 int64_t conversation_id, std::string_view key) {
  auto stmt =
      Statement::prepare_cached(writer,
                                "SELECT rowid, user_message_id FROM chat_client_turns WHERE user_id = ?1 "
                                "AND conversation_id = ?2 AND client_message_id = ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, conversation_id).bind(3, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PriorTurn>{};
  return PriorTurn{stmt->column_int64(0), stmt->column_int64(1)};
}

Result<bool> owned_by(ConnectionGuard& writer, int64_t account, int64_t conversation_id) {
  auto stmt = Statement::prepare_cached(writer, "SELECT 1 FROM conversations WHERE id = ?1 AND user_id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id).bind(2, account);
  return stmt->step();
}

// The newest message when it is the same user words, else a new user row.
Result<int64_t> store_user_row(ConnectionGuard& writer, const Database& db, int64_t conversation_id,
                               const std::string& content, std::optional<std::string_view> attachments) {
  {
    auto same = Statement::prepare_cached(
        writer,
        "SELECT id FROM messages WHERE conversation_id = ?1 AND role = 'user' AND content = ?2 AND id = "
        "(SELECT MAX(id) FROM messages WHERE conversation_id = ?1)");
    if (!same) return std::unexpected(same.error());
    same->bind(1, conversation_id).bind(2, content);
    auto row = same->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      const int64_t id = same->column_int64(0);
      same->reset();
      // Attachments fill an empty slot and never overwrite stored ones.
      if (attachments && !text::trim(*attachments).empty()) {
        auto fill = Statement::prepare_cached(writer,
                                              "UPDATE messages SET attachments = ?1 WHERE id = ?2 AND "
                                              "(attachments IS NULL OR attachments = '')");
        if (!fill) return std::unexpected(fill.error());
        fill->bind(1, *attachments).bind(2, id);
        if (auto ran = fill->run(); !ran) return std::unexpected(ran.error());
      }
      return id;
    }
  }
  Result<PlacedMessage> placed = place_new_message(writer, db, conversation_id, std::nullopt);
  if (!placed) return std::unexpected(placed.error());
  auto insert = Statement::prepare_cached(
      writer,
      "INSERT INTO messages (conversation_id, role, content, attachments, created_at, reply_to, order_at, "
      "order_device, place_at, place_device) VALUES (?1, 'user', ?2, ?3, datetime('now'), ?4, ?5, ?6, ?7, "
      "?8)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, conversation_id).bind(2, content);
  if (attachments)
    insert->bind(3, *attachments);
  else
    insert->bind(3, nullptr);
  bind_placed_message(*insert, 4, *placed);
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  return insert->last_insert_rowid();
}

// Runs a write of the turn table with ?1 the account, ?2 the conversation, ?3 the client's key and
// ?4 the user message; the statement comes back run, for its change count and row id.
Result<Statement> write_turn_row(ConnectionGuard& writer, std::string_view sql, int64_t account,
                                 int64_t conversation_id, std::string_view key, int64_t user_message_id) {
  auto stmt = Statement::prepare_cached(writer, sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, conversation_id).bind(3, key).bind(4, user_message_id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return stmt;
}

struct RecordedTurn {
  int64_t turn_id = 0;
  bool inserted = false;
};

Result<RecordedTurn> record_turn_row(ConnectionGuard& writer, int64_t account, int64_t conversation_id,
                                     std::string_view key, int64_t user_message_id) {
  {
    auto insert = write_turn_row(writer,
                                 "INSERT OR IGNORE INTO chat_client_turns (user_id, conversation_id, "
                                 "client_message_id, user_message_id, "
                                 "status, updated_at) VALUES (?1, ?2, ?3, ?4, 'admitted', datetime('now'))",
                                 account, conversation_id, key, user_message_id);
    if (!insert) return std::unexpected(insert.error());
    if (insert->changes() == 1) return RecordedTurn{insert->last_insert_rowid(), true};
  }
  // The key exists: an old row written before the message id was kept receives it; a filled one
  // stays as it is.
  {
    auto fill = write_turn_row(writer,
                               "UPDATE chat_client_turns SET user_message_id = ?4, updated_at = "
                               "datetime('now') WHERE user_id = ?1 AND "
                               "conversation_id = ?2 AND client_message_id = ?3 AND user_message_id <= 0",
                               account, conversation_id, key, user_message_id);
    if (!fill) return std::unexpected(fill.error());
  }
  auto prior = find_prior_turn(writer, account, conversation_id, key);
  if (!prior) return std::unexpected(prior.error());
  return RecordedTurn{*prior ? (*prior)->rowid : 0, false};
}

}  // namespace

Result<ChatTurnAdmission> admit_chat_turn(Database& db, const RequestContext& ctx, int64_t conversation_id,
                                          std::string_view client_message_id, std::string_view content,
                                          std::optional<std::string_view> attachments) {
  if (conversation_id < 1) return fail("a turn is admitted into a saved conversation");
  const std::string cut = text::truncate_chars_marked(content, kMaxMessageChars);
  if (text::trim(cut).empty()) return fail("a turn is admitted with the words the person sent");
  const std::string client_id = text::utf8_prefix_chars(text::trim(client_message_id), kClientMessageIdChars);
  const int64_t account = current_account_id(&ctx);

  auto writer = db.lock_database_connection();
  AdmissionTransaction transaction(writer);
  if (auto began = transaction.begin(); !began) return std::unexpected(began.error());

  // A request may name only a conversation of its own account; a missing one reads the same, so
  // the answer does not tell another account's conversations apart from absent ones.
  auto owned = owned_by(writer, account, conversation_id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return fail("no such conversation");

  if (!client_id.empty()) {
    auto prior = find_prior_turn(writer, account, conversation_id, client_id);
    if (!prior) return std::unexpected(prior.error());
    if (*prior && (*prior)->user_message_id >= 1) {
      if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
      return ChatTurnAdmission{(*prior)->rowid, (*prior)->user_message_id, conversation_id, true};
    }
  }

  auto user_message_id = store_user_row(writer, db, conversation_id, cut, attachments);
  if (!user_message_id) return std::unexpected(user_message_id.error());

  const std::string key = client_id.empty() ? "msg-" + std::to_string(*user_message_id) : client_id;
  auto recorded = record_turn_row(writer, account, conversation_id, key, *user_message_id);
  if (!recorded) return std::unexpected(recorded.error());

  if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
  return ChatTurnAdmission{recorded->turn_id, *user_message_id, conversation_id,
                           !client_id.empty() && !recorded->inserted};
}

Result<int64_t> insert_assistant_message(Database& db, int64_t conversation_id, std::string_view content,
                                         std::optional<int64_t> reply_to) {
  const std::string cut = text::truncate_chars_marked(content, kMaxMessageChars);
  auto writer = db.lock_database_connection();
  // At the place of the message it answers (see messages.h), else at its own.
  Result<PlacedMessage> placed = place_new_message(writer, db, conversation_id, reply_to);
  if (!placed) return std::unexpected(placed.error());
  auto insert = Statement::prepare_cached(
      writer,
      "INSERT INTO messages (conversation_id, role, content, attachments, created_at, reply_to, order_at, "
      "order_device, place_at, place_device) VALUES (?1, ?2, ?3, NULL, datetime('now'), ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, conversation_id).bind(2, std::string_view("assistant")).bind(3, cut);
  bind_placed_message(*insert, 4, *placed);
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  return insert->last_insert_rowid();
}

Result<int64_t> save_user_message_once(Database& db, int64_t conversation_id, std::string_view text) {
  // The append already hands back the newest row when it is the same "user" words, which is the
  // whole rule here; it reads and writes under one writer hold, so no second copy can slip in.
  return append_chat_message_row(db, conversation_id, "user", text, std::nullopt);
}

Result<bool> replace_user_message_content(Database& db, int64_t message_id, int64_t conversation_id,
                                          std::string_view content) {
  const std::string cut = text::truncate_chars_marked(content, kMaxMessageChars);
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare_cached(
      writer, "UPDATE messages SET content = ?1 WHERE id = ?2 AND conversation_id = ?3 AND role = 'user'");
  if (!update) return std::unexpected(update.error());
  update->bind(1, cut).bind(2, message_id).bind(3, conversation_id);
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  return update->changes() > 0;
}

int64_t read_last_user_message_id(Database& db, int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare_cached(
      writer, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE conversation_id = ?1 AND role = 'user'");
  if (!stmt) return 0;
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

Result<nlohmann::json> load_messages_before(Database& db, int64_t conversation_id, int64_t highest_id,
                                            int64_t limit) {
  if (limit < 1) return nlohmann::json::array();
  auto page = read_message_page(db, conversation_id, limit, MessageCursorKind::kUpTo, highest_id);
  if (!page) return std::unexpected(page.error());
  return std::move(page->items);
}

std::optional<std::string> read_user_message_content(Database& db, int64_t message_id,
                                                     int64_t conversation_id) {
  auto guard = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(guard,
                                        "SELECT content FROM messages\n"
                                        "WHERE id = ?1 AND conversation_id = ?2 AND role = 'user'");
  if (!stmt) return std::nullopt;
  stmt->bind(1, message_id);
  stmt->bind(2, conversation_id);
  return first_text(*stmt);
}

std::optional<std::string> read_context_snapshot_summary(Database& db, int64_t conversation_id) {
  auto guard = db.lock_read_connection();
  auto stmt =
      Statement::prepare_cached(guard,
                                "SELECT summary, source_message_id, message_count, model, updated_at\n"
                                "FROM conversation_context_snapshots WHERE conversation_id = ?1");
  if (!stmt) {
    log::err(fmt::format("[chat] could not read the context snapshot of cid={}: {}", conversation_id,
                         stmt.error().message));
    return std::nullopt;
  }
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  if (!row) {
    log::err(fmt::format("[chat] could not read the context snapshot of cid={}: {}", conversation_id,
                         row.error().message));
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  const std::string summary(text::trim(stmt->column_text(0)));
  if (summary.empty()) return std::nullopt;
  return summary;
}

namespace {

// Runs one statement for its effect with ?1..?N bound to `values` in order.
template <class... Values>
Status run_statement(Database& db, std::string_view sql, const Values&... values) {
  auto guard = db.lock_database_connection();
  auto stmt = Statement::prepare_cached(guard, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind_in_order(values...).run();
}

}  // namespace

Status upsert_transcript(Database& db, int64_t conversation_id, std::string_view messages_json,
                         std::string_view model) {
  return run_statement(
      db,
      "INSERT INTO transcripts (session_id, conversation_id, messages_json, model, updated_at, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'))\n"
      "ON CONFLICT(session_id) DO UPDATE SET messages_json = excluded.messages_json, model = "
      "excluded.model,\n"
      "  conversation_id = COALESCE(excluded.conversation_id, transcripts.conversation_id),\n"
      "  updated_at = datetime('now')",
      fmt::format("chat_{}", conversation_id), conversation_id, messages_json, model);
}

Status upsert_context_snapshot(Database& db, int64_t conversation_id, std::string_view summary,
                               int64_t source_message_id, int64_t message_count, std::string_view model) {
  return run_statement(
      db,
      "INSERT INTO conversation_context_snapshots\n"
      "  (conversation_id, summary, source_message_id, message_count, model, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))\n"
      "ON CONFLICT(conversation_id) DO UPDATE SET summary = excluded.summary,\n"
      "  source_message_id = excluded.source_message_id, message_count = excluded.message_count,\n"
      "  model = excluded.model, updated_at = datetime('now')",
      conversation_id, summary, source_message_id, message_count, model);
}

Status insert_conversation_usage(Database& db, int64_t conversation_id, uint32_t input_tokens,
                                 uint32_t output_tokens, double cost_usd, std::string_view model) {
  const Status created = run_statement(db, kCreateConversationUsageTable);
  if (!created) return created;
  return run_statement(db,
                       "INSERT INTO conversation_usage\n"
                       "  (conversation_id, input_tokens, output_tokens, cached_tokens, cost_usd, model)\n"
                       "VALUES (?1, ?2, ?3, 0, ?4, ?5)",
                       conversation_id, input_tokens, output_tokens, cost_usd, model);
}

}  // namespace sivo::db
