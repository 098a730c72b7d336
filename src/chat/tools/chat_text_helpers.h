// The fallback plan of the /goal command. (The text forms the answer checks compare with are in
// chat/reply/compare_text.h.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat::tools {

struct SubGoal {
  std::string description;
  std::string status;
  std::optional<std::string> tool;
  std::optional<std::string> result;
};

// The four pending steps of an objective the model gave no usable plan for.
std::vector<SubGoal> default_goal_plan(std::string_view objective);

}  // namespace sivo::chat::tools
