// The rows one chat turn reads and writes: the user's message admitted exactly once per account,
// conversation and client message id; the assistant's reply; the user's words stored once on
// paths that skipped admission; the newest user message id; the page of history up to a message
// id that becomes the model's context; a stored user message looked up by id; and the turn's
// bookkeeping rows (the session transcript, the conversation's context snapshot and its usage).
// Blocking; callers run these on the blocking pool. Outside admission the conversation id is
// taken as given, so callers check that it belongs to the request's account first.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// Client message ids are trimmed and kept to this many characters.
inline constexpr size_t kClientMessageIdChars = 160;

struct ChatTurnAdmission {
  int64_t turn_id = 0;          // row id of the chat_client_turns row
  int64_t user_message_id = 0;  // id of the user row in messages
  int64_t conversation_id = 0;  // as given
  bool duplicate = false;       // the client message id was admitted before (same account, conversation)
};

// Admits `content` (cut to 200000 characters, marked) into the conversation for the request's
// account. A client id seen before returns the first admission and stores nothing; without a client
// id, words equal to the conversation's newest message reuse that row. The conversation must belong
// to the account ("no such conversation" otherwise, also for a missing one). Errors are plain texts:
// the two validation sentences, "begin: "/"commit: " plus the database's text, or its own text;
// nothing stays written after an error. One transaction on the writer connection.
Result<ChatTurnAdmission> admit_chat_turn(Database& db, const RequestContext& ctx, int64_t conversation_id,
                                          std::string_view client_message_id, std::string_view content,
                                          std::optional<std::string_view> attachments);

// Stores the reply (cut to 200000 characters, marked) as a new "assistant" row; its id. With
// `reply_to` (the user message it answers) the row stands right after that message in the
// conversation's order, however many questions were stored after it meanwhile.
Result<int64_t> insert_assistant_message(Database& db, int64_t conversation_id, std::string_view content,
                                         std::optional<int64_t> reply_to = std::nullopt);

// The id of the newest message when it is a "user" row with exactly this text; otherwise the text
// is appended as a "user" row. A failed read counts as an empty conversation.
Result<int64_t> save_user_message_once(Database& db, int64_t conversation_id, std::string_view text);

// Replaces the text of message `message_id` when it is a "user" row of this conversation (cut to
// 200000 characters, marked); false when no such row was changed.
Result<bool> replace_user_message_content(Database& db, int64_t message_id, int64_t conversation_id,
                                          std::string_view content);

// The newest "user" message id of the conversation; 0 when there is none or on any error.
int64_t read_last_user_message_id(Database& db, int64_t conversation_id);

// The newest `limit` messages up to and with message `highest_id` in the conversation's order
// (an id that is no message of it: those standing before where it would), oldest first, each the
// message view of message_json_from_row (attachments passed through as text). A limit below 1
// gives none.
Result<nlohmann::json> load_messages_before(Database& db, int64_t conversation_id, int64_t highest_id,
                                            int64_t limit);

// The content of message `message_id` when it is a "user" row of this conversation.
std::optional<std::string> read_user_message_content(Database& db, int64_t message_id,
                                                     int64_t conversation_id);

// The conversation's durable summary (its context snapshot), trimmed; none when there is no row or
// it is blank. A failed read is logged and reads as none.
std::optional<std::string> read_context_snapshot_summary(Database& db, int64_t conversation_id);

// The chat session's transcript row ("chat_<conversation id>"), written over on every turn.
Status upsert_transcript(Database& db, int64_t conversation_id, std::string_view messages_json,
                         std::string_view model);
// The conversation's context snapshot, written over on every turn that makes one.
Status upsert_context_snapshot(Database& db, int64_t conversation_id, std::string_view summary,
                               int64_t source_message_id, int64_t message_count, std::string_view model);
// Creates conversation_usage when missing and appends one row.
Status insert_conversation_usage(Database& db, int64_t conversation_id, uint32_t input_tokens,
                                 uint32_t output_tokens, double cost_usd, std::string_view model);

}  // namespace sivo::db
