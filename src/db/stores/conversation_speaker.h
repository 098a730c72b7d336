// The name of the person typing in a conversation, kept on its row (`speaker_name`); read and
// written only for a conversation of the account of `ctx` (the owner when null). The specifics the
// replies settled (`decisions`) are read and written with the conversation rows (`conversations.h`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// Sets the speaker name; a missing or foreign conversation changes nothing and is not an error.
Status set_conversation_speaker_name(Database& db, const RequestContext* ctx, int64_t conversation_id,
                                     std::string_view name);

// The stored speaker name; none when unset, the row is missing or foreign, or the read failed.
std::optional<std::string> read_conversation_speaker_name(Database& db, const RequestContext* ctx,
                                                          int64_t conversation_id);

}  // namespace sivo::db
