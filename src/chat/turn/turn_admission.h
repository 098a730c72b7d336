// Turn admission: a user's chat message is stored exactly once per account, conversation and client
// message id, and the caller learns whether the turn is new or a repeat of one admitted before.
// Blocking (the writer connection, one transaction); callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::chat {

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
// nothing stays written after an error.
Result<ChatTurnAdmission> admit_chat_turn(db::Database& db, const RequestContext& ctx,
                                          int64_t conversation_id, std::string_view client_message_id,
                                          std::string_view content,
                                          std::optional<std::string_view> attachments);

}  // namespace sivo::chat
