// The compaction record of a conversation, kept on disk beside it so that a restarted node replays
// the same cuts on the next load of its history. One row per conversation, created on first need
// and removed with the conversation; the record itself is an opaque JSON text the chat writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// The stored record text; none when the conversation has none.
Result<std::optional<std::string>> read_conversation_compaction(Database& db, int64_t conversation_id);

// Stores the record text, replacing an earlier one. A conversation that does not exist is refused.
Status write_conversation_compaction(Database& db, int64_t conversation_id, std::string_view record);

}  // namespace sivo::db
