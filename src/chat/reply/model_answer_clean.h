// The clean-up of a complete model answer: tokens, think blocks, answer labels, leaked reasoning,
// runs of one character, unreadable lines and runaway math, ending in either the cleaned answer
// or a "[RETRY]" marker text that callers treat as no usable answer.
#pragma once

#include <string>
#include <string_view>

namespace sivo::chat {

inline constexpr std::string_view kRetryPrefix = "[RETRY]";
inline constexpr std::string_view kRetryEmptyOrGarbled = "[RETRY] empty or garbled model output";
inline constexpr std::string_view kRetryRunawayMath = "[RETRY] runaway math-symbol output";

std::string clean_model_answer(std::string_view answer);
// True when a cleaned answer is a "[RETRY]" marker rather than an answer.
bool is_retry_marker(std::string_view cleaned);

// True when the line is reasoning that leaked into the answer ("Wait, the user asks ...").
bool is_reasoning_leak_line(std::string_view line);
// True for blank lines and lines that are mostly readable (ASCII or letters and digits) rather
// than symbols or emoji.
bool keep_readable_line(std::string_view line);

}  // namespace sivo::chat
