#include "chat/tools/chat_text_helpers.h"

#include <fmt/format.h>

#include <utility>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat::tools {

std::vector<SubGoal> default_goal_plan(std::string_view objective) {
  const std::string lower = text::to_lower(objective);
  std::vector<std::string> steps;
  if (text::contains(lower, "tip") && text::contains(lower, "calculator")) {
    steps = {fmt::format("Build a self-contained tip calculator web page for the objective: {}", objective),
             "Provide bill amount and tip percentage inputs, plus a clear calculate action",
             "Calculate and display tip amount and total amount; for a $100 bill at 20%, show $20 tip and $120 "
             "total",
             "Verify the page in a browser with sample inputs and report the HTML artifact path"};
  } else {
    steps = {fmt::format("Define acceptance criteria for the objective: {}", objective),
             fmt::format("Build or change the smallest complete artifact that satisfies: {}", objective),
             fmt::format("Verify the result against the objective with real evidence: {}", objective),
             "Report the artifact, verification, and any remaining limits"};
  }
  std::vector<SubGoal> plan;
  for (auto& step : steps) plan.push_back({.description = std::move(step), .status = "pending"});
  return plan;
}

}  // namespace sivo::chat::tools
