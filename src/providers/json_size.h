// The byte size of a JSON value as it would go over the wire: the length of its compact text.
// Request telemetry adds these sizes up over tools, system prompt and messages.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace sivo::providers {

// Bytes of the compact JSON text (invalid UTF-8 in strings counted as written, as U+FFFD).
uint64_t json_byte_size(const nlohmann::json& value);

}  // namespace sivo::providers
