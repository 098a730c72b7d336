// What a full sync snapshot reads besides the conversation stores: the account's memories and its
// list-valued settings (notes, reminders).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/request_context.h"
#include "db/database.h"

namespace sivo::db {

// The account's memories, newest first, at most `limit`: {key, value, type, pinned, agent_id,
// updated_at}; empty on a database error.
nlohmann::json list_account_memory_for_sync(Database& db, const RequestContext* ctx, int64_t limit);
// The setting's JSON array; an empty array when it is missing or not an array.
nlohmann::json read_json_list_setting(Database& db, const RequestContext* ctx, std::string_view key);

}  // namespace sivo::db
