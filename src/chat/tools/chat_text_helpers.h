// Small text helpers of the chat's answer checks: answers that deny having a memory, the two
// normalisations, scripts written without spaces, comparable units of a text and the overlap of
// two texts; and the fallback plan of the /goal command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat::tools {

// True when the lower-cased text holds one of the phrases of an answer denying a memory.
bool denies_memory_access(std::string_view text);
// Lower-cased; each character neither alphanumeric nor white space becomes a space; the words
// joined with single spaces.
std::string normalize_for_overlap(std::string_view text);
// Only alphanumeric and white-space characters kept, words joined with single spaces, lower-cased.
std::string keep_alnum_and_space(std::string_view text);
// Thai, Lao, Tibetan, Myanmar, Khmer, CJK, kana and the other scripts written without spaces.
bool is_spaceless_script_char(char32_t cp);
bool has_spaceless_script(std::string_view text);
// Words of more than two characters, and two-character pairs of runs of spaceless script.
std::vector<std::string> script_units(std::string_view text);
// Shared distinct units over the distinct units of the smaller text (0 when either has none).
float text_overlap_ratio(std::string_view a, std::string_view b);

struct SubGoal {
  std::string description;
  std::string status;
  std::optional<std::string> tool;
  std::optional<std::string> result;
};

// The four pending steps of an objective the model gave no usable plan for.
std::vector<SubGoal> default_goal_plan(std::string_view objective);

}  // namespace sivo::chat::tools
