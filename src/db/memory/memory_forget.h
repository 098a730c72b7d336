// Pinning and forgetting entries by key or by value for one account. A forget deletes the rows,
// leaves a tombstone for each (so a copy arriving later from a peer that was offline is refused)
// and, for entries that belong to the account rather than this device, journals a DELETE for the
// account's other devices that names the value only by its hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

// Lower-case hex SHA-256 of the trimmed text.
std::string hash_trimmed_text_sha256(std::string_view text);

struct MemorySelector {
  std::string key;    // trimmed; blank: not given
  std::string value;  // trimmed; blank: not given
  std::string type;   // blank: no area filter
};

// Pins or unpins the current account's entries with the key (every agent), else those with exactly
// the value (of the given area). The number of rows changed.
Result<int64_t> pin_memory_entries(const MemoryAccess& m, const MemorySelector& which, bool pinned);

struct ForgetOutcome {
  int64_t deleted = 0;
  int64_t forgotten_everywhere = 0;
};
// The forget of the current account's entries named by key, else by value, as one transaction.
Result<ForgetOutcome> forget_memory_entries(const MemoryAccess& m, const MemorySelector& which,
                                            std::string_view device_id, const Clock& clock);

}  // namespace sivo::db
