// A small context packet compiled from the account's memory graph for one question and device:
// the most important memories, the strongest links, the device's policy and fixed usage rules as
// one text within a byte budget, with the parts it was made from.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "db/memory/memory_access.h"

namespace sivo::db {

// `budget` is clamped to 1200..16000 bytes. On a failed graph load: {"error", "compact_text": ""}.
nlohmann::json compile_brain_packet(const MemoryAccess& m, std::string_view query, std::string_view device,
                                    uint32_t budget);
// The packet of one loaded graph ({"nodes", "edges", "stats"}) for `account`; nodes and edges of
// any shape fall back to the defaults.
nlohmann::json brain_packet_of_graph(const nlohmann::json& graph, int64_t account, std::string_view query,
                                     std::string_view device, uint32_t budget);

}  // namespace sivo::db
