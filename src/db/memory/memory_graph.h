// The personal memory graph of one account: its trusted entries as nodes with scores and roles,
// and links inferred from shared terms, pinned anchors and project episodes. Computed on each
// read; the start-up upkeep stores its edges in memory_edges, which search reads as neighbours.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

inline constexpr std::string_view kMemoryGraphBusy = "memory database is busy; try again shortly";

// The terms of a node: those of its key, then new ones of its value, then its type when new.
std::vector<std::string> memory_graph_node_terms(std::string_view key, std::string_view value,
                                                 std::string_view type);

// The graph of an account (1: the current one), nodes limited to 24..240; waits at most 250 ms for
// the writer.
Result<nlohmann::json> load_memory_graph(const MemoryAccess& m, int64_t user_id,
                                         const std::optional<std::string>& query, uint32_t limit);

// The graph as its routes answer it: each node's members in their fixed order (id, key, value,
// text, type, area, agent_id, pinned, updated_at, terms, connection_count, importance, freshness,
// confidence, graph_role, effective_score), everything else as the one serializer writes it.
std::string memory_graph_text(const nlohmann::json& graph);

}  // namespace sivo::db
