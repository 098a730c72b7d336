// Message rows of a conversation: appending one (a repeat of the newest identical message is
// stored once), the newest messages, keyset pages before or after a message id, and the count.
// These take the conversation id as given; callers check the account's ownership first.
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
// the conversation's newest message has the same role and (cut) content, nothing is inserted and
// its id is returned; non-blank attachments then fill that row's empty attachments. A new
// "assistant" message is queued for the commitment reader.
Result<int64_t> append_chat_message_row(Database& db, int64_t conversation_id, std::string_view role,
                                        std::string_view content,
                                        std::optional<std::string_view> attachments);

// The newest `limit` messages in ascending id order (a negative limit: all of them).
Result<nlohmann::json> recent_messages(Database& db, int64_t conversation_id, int64_t limit);

enum class MessageCursorKind { kNewest, kBefore, kAfter };

struct MessagePage {
  nlohmann::json items = nlohmann::json::array();  // message views, ascending id
  bool has_more = false;                           // more messages beyond the page, paging onward
};

// One page of at most `limit` (>= 1) messages: the newest, those with ids below `cursor_id`
// (nearest first), or those above it; always answered in ascending id order.
Result<MessagePage> read_message_page(Database& db, int64_t conversation_id, int64_t limit,
                                      MessageCursorKind kind, int64_t cursor_id);

// Number of messages of the conversation; 0 when the count fails.
int64_t count_conversation_messages(Database& db, int64_t conversation_id);

// The characters of all the conversation's stored message texts; 0 when it has none or the read
// fails.
int64_t conversation_stored_chars(Database& db, int64_t conversation_id);

}  // namespace sivo::db
