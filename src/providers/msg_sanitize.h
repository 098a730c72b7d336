// Message hygiene around a model: removing think blocks and channel tokens from replies (turning
// channel-format function calls into "<tool_call>" blocks), pairing tool_use blocks one-to-one
// with tool_result blocks before a request, and cutting long tool feedback in its middle.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::providers {

// What `normalize_tool_result_blocks` produced and repaired.
struct ToolResultRepair {
  std::vector<nlohmann::json> results;                 // one per distinct tool use, in tool-use order
  std::vector<std::string> missing_tool_result_ids;    // answered by the stub
  std::vector<std::string> duplicate_tool_use_ids;     // repeated tool uses skipped
  std::vector<std::string> orphan_tool_result_ids;     // results that answered nothing
  std::vector<nlohmann::json> raw_tool_result_blocks;  // summaries, only when something was repaired
};

// The text given to a tool use that has no result: tells the model not to assume the effect.
inline constexpr std::string_view kMissingToolResultText =
    "Internal harness error: no result was produced for this tool call. Execution status is unknown; do not "
    "assume the requested side effect completed. Re-check state if needed, then continue.";

// The reply without "<think>...</think>" spans (an unclosed one cuts the rest), then cleaned of
// channel tokens.
std::string remove_think_blocks(std::string_view reply);
// Channel-format special tokens replaced by spaces; "to=functions.NAME" calls appended as
// "<tool_call>" blocks.
std::string clean_channel_tokens(std::string_view text);

// Pairs each distinct tool use id with exactly one result block (stubbing missing ones) and logs
// one warning line when it had to repair anything.
ToolResultRepair normalize_tool_result_blocks(const std::vector<std::string>& tool_use_ids,
                                              std::vector<nlohmann::json> result_blocks);

// {"type": "tool_result", "tool_use_id", "content" (cut to 6000 bytes), "is_error" when set}.
nlohmann::json make_tool_result_block(std::string_view tool_use_id, std::string_view text, bool is_error);

// The text unchanged when it fits `limit` bytes, else its head and tail around a notice.
std::string truncate_feedback_middle(std::string_view text, size_t limit);

// The largest character boundary at or below `index`; the length when `index` is at or past it.
size_t floor_char_boundary(std::string_view text, size_t index);
// The smallest character boundary at or above `index` (the length when past it).
size_t ceil_char_boundary(std::string_view text, size_t index);

}  // namespace sivo::providers
