// Whole copies of a conversation: the fork (a new conversation of the same account holding the
// source's messages up to a point, each row copied as it is) and the export loader (the title and
// every message). Both act only on a conversation of the account of `ctx` (the owner when null).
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

// A fork reads at most this many of the source's newest messages.
inline constexpr int64_t kMaxForkMessages = 10000;

struct ForkOutcome {
  int64_t conversation_id = 0;  // the new conversation
  int64_t copied = 0;           // messages copied
};

enum class ForkFailure { not_found, create_failed };

// Creates a conversation titled `title` for the account and copies into it, in the source's order
// (messages.h), the first `take` (all when none) of its newest kMaxForkMessages messages: role, content,
// attachments and created_at as stored, one row each (consecutive equal messages stay two rows).
// The source must be a conversation of the account; nothing is written otherwise. One writer hold,
// one transaction.
std::expected<ForkOutcome, ForkFailure> fork_conversation(Database& db, const RequestContext* ctx,
                                                          int64_t source_id, std::string_view title,
                                                          std::optional<int64_t> take);

struct ConversationExport {
  std::string title;
  nlohmann::json messages = nlohmann::json::array();  // message views, in the conversation's order
};

// The title and every message of a conversation of the account, read under one writer hold; the
// error is SQLite's text, or "conversation not found" for a missing or foreign id.
Result<ConversationExport> load_conversation_for_export(Database& db, const RequestContext* ctx,
                                                        int64_t conversation_id);

}  // namespace sivo::db
