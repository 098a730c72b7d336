#include "operator/kernel/cross_system.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "operator/run/dispatch.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/words.h"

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

std::optional<std::string> receipt_not_backed(std::string_view model_goal, const json& transcript,
                                              std::string_view home, const RequestRead& read) {
  if (!is_cross_system_request(model_goal)) return std::nullopt;
  const std::string core = text::ascii_lower(extract_core_request(model_goal));
  const bool asks_receipt = std::ranges::any_of(
      std::initializer_list<std::string_view>{"note", "receipt", "save", "write", "leave"},
      [&core](std::string_view w) { return core.find(w) != std::string::npos; });
  if (!asks_receipt) return std::nullopt;
  std::vector<std::string> receipts = requested_output_names(model_goal, read);
  if (receipts.empty()) {
    const std::optional<std::string> mention = extract_path_mentions(model_goal);
    if (!mention) return std::nullopt;
    receipts.push_back(mention->starts_with("~/") && !home.empty() ? expand_home_path(*mention, home)
                                                                   : *mention);
  }
  const std::vector<std::string> intents = cross_system_intent_tools(model_goal);
  if (intents.empty() || !uncalled_cross_system_tools(model_goal, transcript).empty()) return std::nullopt;
  // Every block of every message's content array takes the next position.
  size_t position = 0, last_intent = 0, last_receipt_write = 0;
  for (const auto& message : transcript.is_array() ? transcript : json::array()) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      ++position;
      if (!block.is_object() || block.value("type", json()) != "tool_use" || !block.contains("name") ||
          !block["name"].is_string())
        continue;
      const std::string name = block["name"].get<std::string>();
      if (std::ranges::find(intents, name) != intents.end()) last_intent = position;
      if (name != "write_file" && name != "str_replace" && name != "replace_lines" &&
          name != "insert_after_line" && name != "delete_lines")
        continue;
      const json input =
          block.contains("input") && block["input"].is_object() ? block["input"] : json::object();
      const json target =
          input.contains("path") && input["path"].is_string() ? input["path"] : input.value("file", json());
      if (target.is_string() && std::ranges::find(receipts, target.get<std::string>()) != receipts.end())
        last_receipt_write = position;
    }
  }
  if (last_receipt_write > last_intent) return std::nullopt;
  std::string list;
  for (const auto& t : intents) list += (list.empty() ? "" : ", ") + t;
  return "the requested receipt/note must be written or updated after observing the real cross-system tools "
         "(" +
         list + ") so it is evidence-backed, not inferred from memory";
}

}  // namespace sivo::operator_::kernel
