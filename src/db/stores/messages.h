// Message rows of a conversation: appending one (a repeat of the newest identical message is
// stored once), the newest messages, keyset pages before or after a message, and the count.
// These take the conversation id as given; callers check the account's ownership first.
//
// A conversation's order: an answer stored with the message it replies to (`reply_to`) stands
// right after that message and the answers stored before it for the same message, wherever its
// own id falls; every other message stands at its id. Turns queued behind one another store their
// questions at once and their answers later, so the order key is COALESCE(reply_to, id), then id.
// Every read below pages and answers in that order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// Stored message content is cut to this many characters (with the truncation marker).
inline constexpr size_t kMaxMessageChars = 200'000;

// Appends a message and moves the conversation's updated_at to now, under one writer hold. When
// the message it would follow (the conversation's newest; for an answer, the newest standing at
// the place of the message it answers) has the same role and (cut) content, nothing is inserted
// and its id is returned; non-blank attachments then fill that row's empty attachments. A new
// "assistant" message is queued for the commitment reader. `reply_to` names the message this one
// answers; it places the new row right after it (none, or not a message of the conversation: the
// row stands at its own id).
Result<int64_t> append_chat_message_row(Database& db, int64_t conversation_id, std::string_view role,
                                        std::string_view content, std::optional<std::string_view> attachments,
                                        std::optional<int64_t> reply_to = std::nullopt);

// The newest `limit` messages in the conversation's order, oldest first (a negative limit: all).
Result<nlohmann::json> recent_messages(Database& db, int64_t conversation_id, int64_t limit);

// kUpTo: the cursor's own message and those before it.
enum class MessageCursorKind { kNewest, kBefore, kAfter, kUpTo };

struct MessagePage {
  nlohmann::json items = nlohmann::json::array();  // message views, in the conversation's order
  bool has_more = false;                           // more messages beyond the page, paging onward
};

// One page of at most `limit` (>= 1) messages: the newest, those before message `cursor_id` in the
// conversation's order (nearest first), those after it, or those up to and with it; always
// answered oldest first. A cursor that is not a message of the conversation stands where a
// message of that id would.
Result<MessagePage> read_message_page(Database& db, int64_t conversation_id, int64_t limit,
                                      MessageCursorKind kind, int64_t cursor_id);

// Number of messages of the conversation; 0 when the count fails.
int64_t count_conversation_messages(Database& db, int64_t conversation_id);

// The characters of all the conversation's stored message texts; 0 when it has none or the read
// fails.
int64_t conversation_stored_chars(Database& db, int64_t conversation_id);

}  // namespace sivo::db
