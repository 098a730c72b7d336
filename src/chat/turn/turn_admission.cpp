#include "chat/turn/turn_admission.h"

#include <string>

#include "core/text.h"
#include "db/statement.h"
#include "db/stores/messages.h"

namespace sivo::chat {
namespace {

using db::ConnectionGuard;
using db::Statement;

// Ends in a rollback unless committed, so any error before the commit leaves nothing written.
class AdmissionTransaction {
 public:
  explicit AdmissionTransaction(ConnectionGuard& writer) : writer_(writer) {}
  ~AdmissionTransaction() {
    if (open_) db::exec_guarded(writer_.get(), "ROLLBACK");
  }
  AdmissionTransaction(const AdmissionTransaction&) = delete;
  AdmissionTransaction& operator=(const AdmissionTransaction&) = delete;

  Status begin() {
    if (auto began = db::exec_batch(writer_.get(), "BEGIN IMMEDIATE"); !began)
      return fail("begin: " + began.error().message);
    open_ = true;
    return {};
  }
  Status commit() {
    if (auto done = db::exec_batch(writer_.get(), "COMMIT"); !done)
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
Result<int64_t> store_user_row(ConnectionGuard& writer, int64_t conversation_id, const std::string& content,
                               std::optional<std::string_view> attachments) {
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
  auto insert =
      Statement::prepare_cached(writer,
                                "INSERT INTO messages (conversation_id, role, content, attachments, "
                                "created_at) VALUES (?1, 'user', ?2, ?3, datetime('now'))");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, conversation_id).bind(2, content);
  if (attachments)
    insert->bind(3, *attachments);
  else
    insert->bind(3, nullptr);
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

Result<ChatTurnAdmission> admit_chat_turn(db::Database& db, const RequestContext& ctx,
                                          int64_t conversation_id, std::string_view client_message_id,
                                          std::string_view content,
                                          std::optional<std::string_view> attachments) {
  if (conversation_id < 1) return fail("a turn is admitted into a saved conversation");
  const std::string cut = text::truncate_chars_marked(content, db::kMaxMessageChars);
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

  auto user_message_id = store_user_row(writer, conversation_id, cut, attachments);
  if (!user_message_id) return std::unexpected(user_message_id.error());

  const std::string key = client_id.empty() ? "msg-" + std::to_string(*user_message_id) : client_id;
  auto recorded = record_turn_row(writer, account, conversation_id, key, *user_message_id);
  if (!recorded) return std::unexpected(recorded.error());

  if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
  return ChatTurnAdmission{recorded->turn_id, *user_message_id, conversation_id,
                           !client_id.empty() && !recorded->inserted};
}

}  // namespace sivo::chat
