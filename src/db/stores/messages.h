// Message rows of a conversation: appending one (a repeat of the newest identical message is
// stored once), the newest messages, keyset pages before or after a message, and the count.
// These take the conversation id as given; callers check the account's ownership first.
//
// A conversation's order is the same on every device that holds it. Each message carries where it
// was written: a clock value (milliseconds, and never below one past the conversation's latest, so
// a message follows everything its device held when it was written) and that device's id; a copy
// from another device keeps the values the change brought. A message stands at a place: its own
// clock value and device, or for an answer stored with the message it replies to (`reply_to`) the
// place of that message, so the answer stands right after it and the answers stored before it
// for the same message. Turns queued behind one another store their questions at once and their
// answers later. The order key is (place, own clock value, own device, id); messages stored before
// messages carried their place stand at their ids. Every read below pages and answers in that order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"
#include "db/statement.h"

namespace sivo::db {

// Stored message content is cut to this many characters (with the truncation marker).
inline constexpr size_t kMaxMessageChars = 200'000;

// A message's place in its conversation's order (see above).
struct MessageOrder {
  int64_t at = 0;  // the clock value where it was written
  std::string device;
  int64_t place_at = 0;  // the place it stands at; 0: not known
  std::string place_device;
};

// A message about to be written into the conversation: its order and the `reply_to` key its row
// keeps (the answered message's own place id), none when `reply_to` names no message of it.
struct PlacedMessage {
  MessageOrder order;
  std::optional<int64_t> reply_key;
};

// Where a message written now on the held writer stands: `carried` (a copy's clock value and
// device; its place, when it names none, that of the message `reply_to` names, else its own),
// else this device's clock value now and its id, at the place of the message `reply_to` names,
// else at its own.
Result<PlacedMessage> place_new_message(ConnectionGuard& writer, const Database& db, int64_t conversation_id,
                                        std::optional<int64_t> reply_to,
                                        const std::optional<MessageOrder>& carried = std::nullopt);

// Binds the reply_to key, order_at, order_device, place_at and place_device of `placed` to the
// statement's parameters `first` to `first` + 4.
void bind_placed_message(Statement& statement, int first, const PlacedMessage& placed);

// Appends a message and moves the conversation's updated_at to now, under one writer hold. When
// the message it would follow (the conversation's newest; for an answer, the newest standing at
// the place of the message it answers) has the same role and (cut) content, nothing is inserted
// and its id is returned; non-blank attachments then fill that row's empty attachments. A new
// "assistant" message is queued for the commitment reader. `reply_to` names the message this one
// answers; it places the new row right after it (none, or not a message of the conversation: the
// row stands at its own place). `carried` is the order a copy of another device's message keeps.
Result<int64_t> append_chat_message_row(Database& db, int64_t conversation_id, std::string_view role,
                                        std::string_view content, std::optional<std::string_view> attachments,
                                        std::optional<int64_t> reply_to = std::nullopt,
                                        const std::optional<MessageOrder>& carried = std::nullopt);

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
