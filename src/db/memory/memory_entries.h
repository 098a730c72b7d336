// Memory entries: the one write path every producer of memories uses (save_memory_entry), the
// history of superseded values, and the lease (expiry) an entry receives from each save and
// renews on each recall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

// Who asked for the save. An entry the user states or edits themselves is trusted again, even
// when a correction had demoted it; entries derived by the system keep the trust they have.
enum class MemorySaveOrigin { Derived, User };

// The longest key an entry may have: keys name facts ("favourite_colour"), and a key is repeated in
// every prompt and listing that shows its entry.
inline constexpr size_t kMemoryKeyMaxChars = 256;

// Trims and cuts the value (4096 bytes), normalises the type, derives a key when none is given
// (a given key longer than kMemoryKeyMaxChars characters is refused: "memory key is too long"),
// upserts the row (keeping the newest five superseded values in memory_history), gives it its
// lease and stores its embedding. The id of the entry, or "memory value is empty", or SQLite's
// error text.
Result<int64_t> save_memory_entry(const MemoryAccess& m, int64_t account_id, std::string_view agent_id,
                                  const std::optional<std::string>& key, std::string_view value,
                                  std::string_view type, bool pinned,
                                  MemorySaveOrigin origin = MemorySaveOrigin::Derived);
// The same for the agent "global".
Result<int64_t> upsert_global_memory(const MemoryAccess& m, int64_t account_id,
                                     const std::optional<std::string>& key, std::string_view value,
                                     std::string_view type, bool pinned,
                                     MemorySaveOrigin origin = MemorySaveOrigin::Derived);
// The same, never pinned: what the person asks to be remembered in passing.
Result<int64_t> remember_global_fact(const MemoryAccess& m, int64_t account_id,
                                     const std::optional<std::string>& key, std::string_view value,
                                     std::string_view type,
                                     MemorySaveOrigin origin = MemorySaveOrigin::Derived);

// Writes the lease of one entry: none clears ttl_at and lease_days; a base of N days sets
// ttl_at to now + N x 2^min(recall_count, 4) days and lease_days to N. Not journalled for sync.
void apply_memory_lease(Database& db, int64_t memory_id, std::optional<uint32_t> base_days);

// Creates memory_history and its index when missing. The writer must be held.
void ensure_memory_history_table(ConnectionGuard& writer);

}  // namespace sivo::db
