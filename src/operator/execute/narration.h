// The short lines the person sees about what a code task is doing: the step's narration (the
// shared filter of operator/text/narration_text.h) and the fixed progress beats of a long loop (a
// heartbeat every tenth iteration, a request to recap every fourth).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/text/narration_text.h"

namespace sivo::operator_::execute {

// Every tenth iteration: {"type": "op_heartbeat", "iteration", "elapsed_secs", "label"}.
std::optional<nlohmann::json> heartbeat_event(uint32_t iteration, uint64_t elapsed_secs);

// Every fourth iteration: the request to recap progress in a few sentences and carry on.
std::optional<std::string> section_summary_request(uint32_t iteration);

}  // namespace sivo::operator_::execute
