// The one compaction of a long operator transcript, shared by the kernel and the execute phase.
// It is deterministic (no model is called): the head (system prompt and first request) and the
// recent tail stay, everything between becomes one note that carries the plan, the person's live
// directives, the files changed, behaviour contracts, recent errors, files read and a digest of
// older actions; a "[Goal pin]" message restates the task after it. A tool call is never parted
// from its result: the tail never starts with a result whose call was condensed, and a
// compaction that would leave a call without its result is undone. The transcript digests that
// build the note live here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_::kernel {

// The chat's context mode as the budget reads it.
enum class CompactionContextMode { automatic, maximum, manual };

// Where the budget comes from when no setting names it: the lane's reported window (0: not
// reported) and the chat's context mode (a manual mode carries its character count).
struct CompactionBudgetSource {
  uint32_t lane_context_length = 0;
  CompactionContextMode mode = CompactionContextMode::automatic;
  uint64_t manual_chars = 0;
};

// A run's memory of its last compaction is the transcript size it left (0 = none), the run's
// `last_compacted_chars`: one per run, so one run's compaction never holds back another's.
using CompactionMemory = std::atomic<uint64_t>;

struct ContextPressure {
  uint32_t estimated_tokens = 0;
  uint32_t context_window = 0;
};

struct CompactionResult {
  bool compacted = false;
  uint64_t chars_before = 0;
  uint64_t chars_after = 0;
  uint64_t messages_condensed = 0;
  uint32_t estimated_tokens_before = 0;
  uint32_t estimated_tokens_after = 0;
};

// The content text of a message: a text as it is; for a block list, the `text` values of the
// blocks that have one joined with "\n"; other content as compact JSON; "" without content.
std::string message_text(const nlohmann::json& message);
// The sum of the byte lengths of the messages as compact JSON.
uint64_t transcript_json_chars(const nlohmann::json& messages);
// The message carries a call: a block list holding a tool_use block, or OpenAI-wire "tool_calls".
// (Both wires are read throughout: results are tool_result blocks or "tool" messages.)
bool is_tool_use_message(const nlohmann::json& message);
// Characters / 3.5 rounded up, as 32 bits (saturating).
uint32_t estimate_tokens_from_chars(uint64_t chars);

// The text when it has at most `limit` bytes; otherwise its prefix up to the last character
// boundary at or below limit - 1 bytes and "…".
std::string clip_with_ellipsis(std::string_view text, size_t limit);
// From the end: entries not blank after trimming and not equal to one already taken, until n;
// in their original order.
std::vector<std::string> last_distinct_lines(const std::vector<std::string>& list, size_t n);
// Up to 8 error lines of the messages' texts, each trimmed and clipped to 500 bytes.
std::vector<std::string> recent_error_lines(const nlohmann::json& messages);
// Up to 10 "role: tools: …; action" entries over messages [begin, end).
std::vector<std::string> recent_action_lines(const nlohmann::json& messages, size_t begin, size_t end);
// One digest line of a tool call: name(arguments cut to 60) -> result cut to 80, or "-> ok".
std::string compact_json_args_text(std::string_view tool, const nlohmann::json& arguments,
                                   std::string_view result);
// A token that names a file: a dot in its last part and a "/" in it (absolute, ./ and ../ too).
bool looks_like_file_path(std::string_view token);

// The character budget, read at every call: SIVO_OPERATOR_COMPACTION_MAX_CHARS (24000..160000),
// else a window from SIVO_OPERATOR_CONTEXT_WINDOW / SIVO_OPERATOR_NUM_CTX / SIVO_NUM_CTX, else the
// lane's window and the chat's context mode.
uint64_t compaction_char_budget(const Env& env, const CompactionBudgetSource& source);

// Compacts the transcript when it is over the budget or under pressure and has more than 8
// messages, unless the run compacted recently (below 112 % of the last size). May replace the
// transcript; the memory records the new size.
CompactionResult compact_transcript(nlohmann::json& transcript, std::string_view goal_pin,
                                    const std::vector<std::string>& changed_files,
                                    std::optional<ContextPressure> pressure, const Env& env,
                                    const CompactionBudgetSource& source, CompactionMemory& memory);

// The same with the pressure trigger built from the estimate and the window: present when the
// window is not 0 and the estimate is at least 82 % of it.
CompactionResult maybe_compact_transcript(nlohmann::json& transcript, std::string_view goal_pin,
                                          const std::vector<std::string>& changed_files,
                                          uint32_t estimated_tokens, uint32_t context_window, const Env& env,
                                          const CompactionBudgetSource& source, CompactionMemory& memory);

}  // namespace sivo::operator_::kernel
