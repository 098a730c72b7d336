// Cutting long tool results before they go back into a model's context: the head (what the tool
// did) and the tail (its outcome, the last errors) are kept, whole characters only, with one
// bracketed note saying how many lines were left out.
#pragma once

#include <string>
#include <string_view>

namespace sivo::screens {

inline constexpr size_t kToolOutputCapBytes = 10000;

// The fixed cap: over 10000 bytes, a 5000-byte head (3000 for shell output) and a 2000-byte tail.
std::string truncate_tool_output(std::string_view text, bool shell_output);

// The registry cap of the tool (10000 for a name outside it): a head of two thirds of the cap and
// a tail of one fifth.
std::string clip_tool_output_by_limit(std::string_view tool, std::string_view text);

}  // namespace sivo::screens
