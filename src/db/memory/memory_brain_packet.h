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

}  // namespace sivo::db
