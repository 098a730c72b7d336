// The long-term stores beside the memory rows searched like memory: the account's autonomy project
// episodes, the device's operator task ledger, or both after the chat-time memory recall. Items
// are shaped as memory hits and marked read-only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

// `store` is "episodes_deep", "ledger" or "all"; `query` (trimmed) filters by LIKE when not empty;
// `limit` 1 to 500. `include_ledger` false leaves the device's ledger out of "all" and refuses
// "ledger" with the error "ledger_owner_only".
Result<std::vector<nlohmann::json>> deep_memory_search(const MemoryAccess& m, std::string_view store,
                                                       std::string_view query, uint32_t limit,
                                                       bool include_ledger);

}  // namespace sivo::db
