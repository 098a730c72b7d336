// A skill distilled from a how-to video: the one request that asks the operator's model to turn
// what the video showed and said into a SKILL.md (or to decline when it teaches no procedure), and
// the reading of its answer into a named skill. The watching and the model call are the caller's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::skills {

// The transcript trimmed; past 8000 bytes cut on a character boundary and marked " …[truncated]";
// an empty one replaced by a note that there was no narration.
std::string video_narration(std::string_view transcript);

// The prompt: the title, the page address (empty for a local file), what was seen, the narration,
// the task (a skill only for a reproducible procedure, else exactly NOT_A_PROCEDURE) and the file's
// format. It ends with a line break.
std::string video_skill_prompt(std::string_view title, std::string_view page_url, std::string_view seen,
                               std::string_view narration);

// The chat request to the operator's model: 1600 tokens at temperature 0.2, one user message.
nlohmann::json video_skill_request(std::string prompt);

// The member of an object by key, or the shared null when absent or not an object; the first
// element of an array, or the shared null when empty or not an array.
const nlohmann::json& json_member(const nlohmann::json& value, std::string_view key);
const nlohmann::json& json_first_element(const nlohmann::json& value);

// The answer's text: choices, its first, message, content, trimmed; any missing piece reads empty.
std::string video_skill_answer_text(const nlohmann::json& reply);

// The skill file in the answer: from its first "---" on. The error (without a step prefix) when
// the answer is empty, declines (NOT_A_PROCEDURE and no line break followed by "name:"), or has no
// front matter.
Result<std::string> distilled_skill_text(std::string_view answer);

// Each ASCII letter (lower-cased) and digit of the name, every other byte "_", with the leading and
// trailing "_" removed.
std::string video_skill_identifier(std::string_view name);

struct VideoSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string text;
};
// The skill's name and description from the first "name:" and "description:" lines (trimmed, not
// empty) and its identifier; the error (without a step prefix) when one is missing or the
// identifier is empty.
Result<VideoSkill> read_video_skill(std::string text);

}  // namespace sivo::skills
