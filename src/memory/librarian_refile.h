// Re-filing and re-scoping of filed memories. The re-file walks the account's filed memories in
// id order, a batch at a time, and moves those in "welded" sections (two names run together, such
// as projectswebapps beside projects) or person facts outside the person's root to a sound
// section; the judge may name the target but never moves a memory out of a sound section. The
// rescope takes memories filed in another scope's section out of it, for the next filing pass.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/librarian_services.h"

namespace sivo::memory {

inline constexpr uint32_t kRefileBatch = 40;
inline constexpr uint32_t kRefileJudgeTokens = 48;
// The work class the helper-trial ledger measures the memory judge's re-filing under.
inline constexpr const char* kMemoryJudgeWorkClass = "memory_judge";

// `"projects" welded onto "webapps"` when the name (8 or more characters) is another name of the
// scope (4 or more) directly followed by a rest of 4 or more starting with a letter or digit; the
// longest such name wins.
std::optional<std::string> find_welded_prefix(std::string_view name,
                                              const std::vector<std::string>& scope_names);
// The section reached from the top of the scope through the path's parts, and the parts joined by
// "/"; nothing when a part is missing.
std::optional<std::pair<int64_t, std::string>> find_section_by_path(const db::MemoryAccess& m,
                                                                    std::string_view scope,
                                                                    const std::vector<std::string>& parts);

struct RefileRequest {
  bool apply = false;
  std::optional<int64_t> after;  // none: the stored cursor, else 0
  uint32_t limit = kRefileBatch;
};
// {"dry_run", "scanned", "moved", "would_move", "next_after", "moves", "held", "report"}.
nlohmann::json refile_memories(const LibrarianServices& s, const RefileRequest& request);

// {"dry", "found", "unfiled", "rows"}: the current account's filed memories whose section lies in
// a scope they do not belong to (lessons and solutions may sit in any agent's scope).
nlohmann::json rescope_memories(const LibrarianServices& s, bool apply);

}  // namespace sivo::memory
