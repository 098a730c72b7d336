// What the current account's memory takes: rows and bytes (key plus value, as UTF-8 bytes), how
// much of it is pinned, never recalled, unfiled or old, how it spreads over the account's section
// tree, and the size of the database file. Reads only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "db/memory/memory_access.h"

namespace sivo::db {

// The storage overview object; every failed query counts as empty.
nlohmann::json memory_storage_overview(const MemoryAccess& m);

// The unpinned rows that matter least (never or rarely recalled, longest untouched), at most
// `limit`: {"proposed", "bytes", "candidates", "rows"}.
nlohmann::json memory_storage_review(const MemoryAccess& m, uint32_t limit);

// One cut of a hand-made forget: rows untouched for `older_days`, rows of a section branch (8
// levels down), every row, or the listed ids.
struct MemoryForgetCut {
  enum class Kind { Older, Branch, Everything, Only } kind = Kind::Everything;
  int64_t days = 1;
  int64_t section_id = 0;
  std::vector<int64_t> ids;
};
// Selects the cut's rows (pinned ones kept back unless `include_pinned`) and deletes them, with
// their vectors, only when `apply` is set and `confirm` equals the number selected. The report:
// {"dry", "cut", "applied", "refused", "matched", "bytes", "pinned_kept", "pinned_kept_bytes",
// "oldest", "newest", "deleted", "freed_bytes", "rows"}; {"error": ...} when the selection cannot
// be prepared.
nlohmann::json run_memory_forget(const MemoryAccess& m, const MemoryForgetCut& cut, bool include_pinned,
                                 bool apply, std::optional<int64_t> confirm);

}  // namespace sivo::db
