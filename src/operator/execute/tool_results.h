// The road of one tool result to the next model turn: cut to the tool's limit, an output past
// 60,000 bytes moved to a file in the run's offload folder with a 4,000-byte preview, an over-long
// read_file range cut at a line boundary with where to carry on, anything else cut head and tail;
// and the breaker that tells the model when the same failure repeats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace sivo::operator_::execute {

inline constexpr size_t kOffloadThreshold = 60000;
inline constexpr size_t kOffloadPreview = 4000;

// The text of one result as the model gets it ("[tool] " is not added here). An offloaded output's
// file is named with the Unix milliseconds of `clock` (the node's).
std::string prepare_tool_result_text(std::string_view tool, std::string_view output,
                                     const std::filesystem::path& offload_folder, const Clock& clock);

// The signature of the last failing result and how many results in a row had it.
struct FailureRepeat {
  std::optional<std::string> signature;
  uint32_t count = 0;
};
// Adds the missing-file steer on a first "no such file" of a file tool, and the STOP note on the
// third identical failure in a row (which starts a new series), to `notes`.
void track_repeated_tool_failure(FailureRepeat& state, std::string_view tool, std::string_view output,
                                 std::vector<std::string>& notes);

// " [no fixed limit, BUT no verified progress for {} steps — ...]" from half the stall limit on,
// else the keep-building hint.
std::string step_limit_hint(uint32_t stalled_for, uint32_t stall_limit);

}  // namespace sivo::operator_::execute
