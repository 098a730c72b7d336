// The small message-row operations of one chat turn: the assistant's reply, the user's words stored
// once on paths that skipped admission, the newest user message id, and the page of history up to
// a message id that becomes the model's context. Blocking; the conversation id is taken as given,
// so callers check that it belongs to the request's account first.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::chat {

// Stores the reply (cut to 200000 characters, marked) as a new "assistant" row; its id.
Result<int64_t> insert_assistant_message(db::Database& db, int64_t conversation_id, std::string_view content);

// The id of the newest message when it is a "user" row with exactly this text; otherwise the text
// is appended as a "user" row. A failed read counts as an empty conversation.
Result<int64_t> save_user_message_once(db::Database& db, int64_t conversation_id, std::string_view text);

// The newest "user" message id of the conversation; 0 when there is none or on any error.
int64_t read_last_user_message_id(db::Database& db, int64_t conversation_id);

// The newest `limit` messages with id <= `highest_id`, oldest first, each the message view of
// db::message_json_from_row (attachments passed through as text). A limit below 1 gives none.
Result<nlohmann::json> load_messages_before(db::Database& db, int64_t conversation_id, int64_t highest_id,
                                            int64_t limit);

}  // namespace sivo::chat
