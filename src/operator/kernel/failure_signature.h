// A tool failure reduced to a signature that ignores its volatile details (paths, URLs, times,
// addresses, ids, numbers after line or port words), and the breaker that tells the model to stop
// repeating a call that keeps failing the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

// "tool|normalised text" ("unclassified-failure" when no word survives).
std::string failure_signature(std::string_view tool, std::string_view failure_text);

struct FailureStreak {
  std::optional<std::string> signature;
  uint32_t repeats = 0;
  uint32_t stuck_nudges = 0;
};

// Counts a failure (or, with no failure text, breaks the streak) and gives the breaker's message
// to the model from the third identical failure on; the streak then starts over.
std::optional<std::string> note_tool_outcome(FailureStreak& streak, std::string_view tool,
                                             const std::optional<std::string>& failure_text, bool malformed,
                                             const std::optional<std::string>& primary_artifact);

// The failure's display text (its first line, at most 160 characters, lower-cased) names missing
// knowledge: "is not defined", "undefined", "no module named", "cannot find module", "is not a
// function", "has no attribute", "unknown option", "unexpected keyword", "modulenotfound",
// "importerror".
bool is_knowledge_error(std::string_view display);

}  // namespace sivo::operator_::kernel
