// Memory sections and the wheel: each account's tree of named sections per scope, the rules for
// creating one (names, folding a full level), the wheel overview, the branch listing, and the
// scope condition that limits memory queries to a set of scopes (its values bound, never quoted
// into the SQL text).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/memory/memory_access.h"
#include "db/statement.h"

namespace sivo::db {

// The section of a scope named `name` for the current account, created when missing (folding
// the weakest sibling under the largest when its level already holds 7 or more).
Result<int64_t> ensure_memory_section(const MemoryAccess& m, std::string_view scope, std::string_view name,
                                      std::optional<int64_t> parent_id);
// The top-level section "user" of scope "general".
Result<int64_t> ensure_user_memory_section(const MemoryAccess& m);
// Files one entry of the current account into a section.
Status set_memory_section(const MemoryAccess& m, int64_t memory_id, int64_t section_id);
// "Projects / Web Apps!" -> {"projects", "web apps"}.
std::vector<std::string> parse_memory_section_path(std::string_view path);

// The wheel overview of the current account: {"scope", "sections", "unfiled"}.
Result<nlohmann::json> load_memory_wheel(const MemoryAccess& m, std::string_view scope,
                                         const std::optional<std::string>& agent = std::nullopt);
// Branch records of one account (1: the current one), pinned then newest first.
Result<std::vector<nlohmann::json>> load_memory_wheel_branch(const MemoryAccess& m, int64_t user_id,
                                                             const std::optional<std::string>& type_filter,
                                                             const std::optional<std::string>& agent_filter,
                                                             std::optional<int64_t> section_id,
                                                             uint32_t limit);
Result<std::vector<nlohmann::json>> list_account_memories(const MemoryAccess& m,
                                                          const std::optional<std::string>& type_filter);

// A condition over `memory` m LEFT JOIN memory_sections s: its SQL text reads the scope and agent
// lists from the parameters ?10 and ?11 (JSON arrays) that bind() sets.
struct MemoryScopeFilter {
  std::string sql;  // empty: no condition
  std::string scopes_json;
  std::string agents_json;
  bool empty() const { return sql.empty(); }
  void bind(Statement& statement) const;
};
MemoryScopeFilter memory_scope_sql_filter(const std::vector<std::string>& scopes);

}  // namespace sivo::db
