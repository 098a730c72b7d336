// How a run ended, read from what it says: the fixed status words of a run's free-text closing
// (a build loop that "hit the 60-turn bound" did not finish, whatever its status field says), and
// the verdict record a run's closing may carry (the check that did not pass, whether the finished
// file's behaviour was checked, why it stopped, the attempts, a put-back, the project's tests).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_ {

struct RunVerdict {
  std::optional<std::string> failing_check;
  std::optional<bool> behaviour_verified;
  std::string stopped_at;
  uint32_t attempts = 0;
  bool reverted = false;
  std::optional<std::string> tests;
};

// From an object (by field name, unknown keys ignored) or an array of the six values in order;
// none for any other value or a field of the wrong type.
std::optional<RunVerdict> read_run_verdict(const nlohmann::json& value);

// "incomplete" or "error" for a build loop's closing text that says so; none otherwise.
std::optional<std::string> build_loop_incomplete_status(std::string_view text);
// The status word of a free word ("Needs_Input" is "error", "stopped" is "interrupted", ...).
std::optional<std::string> normalize_run_status_word(std::string_view text);
// "done" for a build loop that reports its run-and-verify pass, else the incomplete status.
std::optional<std::string> run_and_verify_pass_status(std::string_view text);
// The trimmed text at the pointer when it is a string that is not blank.
std::optional<std::string> text_at_pointer(const nlohmann::json& value, const char* pointer);
// The status word a run's payload says, summaries that admit an unfinished build first.
std::optional<std::string> build_loop_outcome_status(const nlohmann::json& payload);

}  // namespace sivo::operator_
