// Conversation rows: creating one, the recent-chats list, the keyset pages of the conversation
// list with their count, one conversation's summary, and renaming. Every operation works for the
// account of `ctx` (the owner when null); a conversation of another account is treated as absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// Inserts a chat conversation with the title exactly as given; the new id.
Result<int64_t> insert_conversation_row(Database& db, const RequestContext* ctx, std::string_view title);

// Inserts a conversation of the "operator" type (a run made observable) for the account; the new id.
Result<int64_t> insert_operator_conversation_row(Database& db, int64_t account_id, std::string_view title);

// Up to `limit` chat conversations (NULL conv_type counts as chat), most recently updated first.
Result<nlohmann::json> list_recent_chat_conversations(Database& db, const RequestContext* ctx, int64_t limit);

// The position after the last conversation already shown.
struct ConversationCursor {
  std::string before_updated_at;
  int64_t before_id = 0;
};

struct ConversationPage {
  nlohmann::json items = nlohmann::json::array();  // conversation views, newest first
  bool has_more = false;                           // more conversations follow the last one
};

// One page of at most `limit` (>= 1) chat conversations ordered by (updated_at, id) descending,
// after `cursor` when given. One probe row decides has_more.
Result<ConversationPage> list_conversations_page(Database& db, const RequestContext* ctx, int64_t limit,
                                                 const std::optional<ConversationCursor>& cursor);

// Number of chat conversations of the account; 0 when the count fails.
int64_t count_chat_conversations(Database& db, const RequestContext* ctx);

// The detail of one conversation of the account (id, title, updated_at, conv_type); nothing when
// it does not exist, belongs to another account or cannot be read.
std::optional<nlohmann::json> get_conversation_summary(Database& db, const RequestContext* ctx,
                                                       int64_t conversation_id);

// True when the conversation exists and belongs to the account.
Result<bool> conversation_belongs_to_account(Database& db, const RequestContext* ctx,
                                             int64_t conversation_id);

// Sets the title and moves updated_at to now for a conversation of the account. A missing or
// foreign id changes nothing and is not an error.
Status rename_conversation_row(Database& db, const RequestContext* ctx, int64_t conversation_id,
                               std::string_view title);

// The stored `decisions` text of a conversation of the account (the writer connection, so a merge
// sees the latest write); nothing when the row is missing, foreign, NULL or unreadable.
std::optional<std::string> read_conversation_decisions_text(Database& db, const RequestContext* ctx,
                                                            int64_t conversation_id);
// Stores the `decisions` text of a conversation of the account; a foreign id changes nothing.
Status write_conversation_decisions_text(Database& db, const RequestContext* ctx, int64_t conversation_id,
                                         std::string_view decisions);

}  // namespace sivo::db
