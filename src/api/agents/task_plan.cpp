#include "api/agents/task_plan.h"

#include <initializer_list>
#include <string>

#include "core/text.h"

namespace sivo::api::agents_routes {
namespace {

bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (const auto word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

nlohmann::json step(int id, std::string_view title, std::string_view tool) {
  return nlohmann::json{{"id", id}, {"title", std::string(title)}, {"tool", std::string(tool)}};
}

}  // namespace

nlohmann::json decompose_task_plan(std::string_view task) {
  const std::string lower = text::ascii_lower(task);
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back(step(1, "Clarify the goal and success criteria", "chat"));
  steps.push_back(step(2, "Inspect the relevant files, pages, or systems",
                       has_any(lower, {"browser", "website"}) ? "browser_open" : "read_file"));
  if (has_any(lower, {"research", "parallel", "agent"}))
    steps.push_back(step(99, "Delegate parallel side-agent work where safe", "assign_agent_task"));
  steps.push_back(step(3, "Execute the main change or action", has_any(lower, {"code", "app"}) ? "open_editor" : "bash"));
  steps.push_back(step(4, "Verify the result and summarize next actions", "review"));
  return steps;
}

}  // namespace sivo::api::agents_routes
