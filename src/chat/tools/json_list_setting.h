// JSON lists kept as one settings value (notes, reminders, documents, invites): read, upsert an
// item by its "id", write back. Each list belongs to the account that reads or writes it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::chat::tools {

// The account's list under `key`: empty for a missing row, text that is not JSON, or JSON that is
// not an array.
std::vector<nlohmann::json> load_json_list_setting(db::Database& db, int64_t account_id, std::string_view key);

// Replaces the first element whose string "id" equals the item's non-empty "id"; else appends.
void upsert_json_item_by_id(std::vector<nlohmann::json>& list, nlohmann::json item);

// Writes the list as a compact JSON array under `key` for the account.
Status save_json_list_setting(db::Database& db, int64_t account_id, std::string_view key,
                              const std::vector<nlohmann::json>& list);

}  // namespace sivo::chat::tools
