#include "operator/kernel/cross_system.h"

#include <algorithm>
#include <map>
#include <set>

#include "operator/text/internal_systems.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

std::vector<std::string> uncalled_cross_system_tools(std::string_view model_goal, const json& transcript) {
  if (!is_cross_system_request(model_goal)) return {};
  // A call counts once its result came back without an error: a refused or failed call observed
  // nothing.
  std::map<std::string, std::string> names_by_id;
  std::set<std::string> answered_ids;
  for (const auto& message : transcript.is_array() ? transcript : json::array()) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (!block.is_object()) continue;
      const std::string type = block.value("type", "");
      if (type == "tool_use" && block.contains("name") && block["name"].is_string())
        names_by_id[block.value("id", "")] = block["name"].get<std::string>();
      else if (type == "tool_result" && !block.value("is_error", false))
        answered_ids.insert(block.value("tool_use_id", ""));
    }
  }
  std::set<std::string> called;
  for (const auto& [id, name] : names_by_id)
    if (answered_ids.contains(id)) called.insert(name);
  std::vector<std::string> owed;
  for (auto& tool : cross_system_intent_tools(model_goal))
    if (!called.contains(tool)) owed.push_back(std::move(tool));
  return owed;
}

std::string cross_system_owed_reason(const std::vector<std::string>& tools) {
  std::string list;
  for (const auto& t : tools) list += (list.empty() ? "" : ", ") + t;
  return "cross-system request is not verified yet. Before claiming done, call the real read/status tools "
         "for "
         "the requested systems: " +
         list +
         ". If a tool is not currently available, call tool_search for it, then use it; do not infer these "
         "statuses from memory or write an unobserved receipt.";
}

}  // namespace sivo::operator_::kernel
