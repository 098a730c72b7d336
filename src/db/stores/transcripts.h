// The transcripts of chat sessions (one row per session id, written by the chat turns) as the
// account of `ctx` may see them: those of its own conversations, and for the owner also those
// that belong to no conversation.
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

// The newest `limit` transcripts by updated_at: {conversation_id (or null), created_at, model,
// session_id, size_bytes, updated_at}. The error is SQLite's text.
Result<nlohmann::json> list_transcripts(Database& db, const RequestContext* ctx, int64_t limit);

struct Transcript {
  nlohmann::json messages = nlohmann::json::array();  // [] when the stored text is not an array
  std::string model;
};
// One transcript by its exact session id; nothing when missing, not the account's, or unreadable.
std::optional<Transcript> read_transcript(Database& db, const RequestContext* ctx,
                                          std::string_view session_id);

// Deletes the account's transcript of that session id (another account's stays). The error is
// SQLite's text.
Status delete_transcript(Database& db, const RequestContext* ctx, std::string_view session_id);

}  // namespace sivo::db
