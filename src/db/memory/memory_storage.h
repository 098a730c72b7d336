// What the current account's memory takes: rows and bytes (key plus value, as UTF-8 bytes), how
// much of it is pinned, never recalled, unfiled or old, how it spreads over the account's section
// tree, and the size of the database file. Reads only.
#pragma once

#include <nlohmann/json.hpp>

#include "db/memory/memory_access.h"

namespace sivo::db {

// The storage overview object; every failed query counts as empty.
nlohmann::json memory_storage_overview(const MemoryAccess& m);

}  // namespace sivo::db
