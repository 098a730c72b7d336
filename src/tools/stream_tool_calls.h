// What the streaming loop of a local lane reply uses to assemble tool calls and to stop a model
// that runs away: the accumulation of streamed tool-call deltas into whole calls, the rejoining of
// a call whose arguments spilled into the text, the finished-object test, the repetition detector,
// the texts naming why an output was cut, and the set of core operator tools.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::tools {

// One tool call as its streamed pieces arrive; all three texts start empty.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const PartialToolCall&) const = default;
};

// Tool calls one streamed answer may assemble; a delta naming an index at or past it is dropped,
// since the index comes from the engine and a huge one would otherwise allocate without bound.
inline constexpr size_t kMaxStreamedToolCalls = 256;

// Applies the `/choices/0/delta/tool_calls` entries of one streamed event: the list grows to each
// entry's `index` (its position in the array when it has none); a non-empty id or name replaces
// the held one; an arguments text, even an empty one, is appended.
void accumulate_tool_call_deltas(const nlohmann::json& event, std::vector<PartialToolCall>& calls);

// When a named call's arguments do not parse but arguments + content (trimmed) make a JSON object
// (directly or once repaired), the call takes that object as its arguments and the content is
// emptied. Only the first such call is rejoined.
void rejoin_split_tool_call(std::vector<PartialToolCall>& calls, std::string& content);

// True when the text, trailing white space removed, ends with '}' and parses as JSON.
bool looks_like_complete_json(std::string_view text);

// True when the last 1,200 characters repeat with a period of 8 to 200 characters whose unit,
// trimmed, keeps at least 4 characters. Shorter texts never repeat.
bool output_is_repeating(std::string_view text);

enum class RunawayKind { repetition, kept_going_after_tool_call, output_budget_passed };

struct RunawayReason {
  RunawayKind kind = RunawayKind::repetition;
  size_t budget_chars = 0;  // the output allowance, for output_budget_passed
};

std::string runaway_reason_text(const RunawayReason& reason);

// True when the definition's name (`/function/name`, else `name`) is one of the core operator
// tools, compared exactly.
bool is_core_operator_tool(const nlohmann::json& tool);

}  // namespace sivo::tools
