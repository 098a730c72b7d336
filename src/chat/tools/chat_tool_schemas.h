// The chat's own light tools, as the model is offered them: the fixed list of fourteen tools with
// their parameter schemas, and the name-and-description summaries shown where schemas are not.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::chat::tools {

// One parameter: its name, "string" or "integer", and its description.
struct ChatToolParam {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// {"name", "description", "input_schema": {"type": "object", "properties", "required"}}.
nlohmann::json chat_tool_schema(std::string_view name, std::string_view description,
                                const std::vector<ChatToolParam>& properties,
                                const std::vector<std::string_view>& required);

// The fourteen tools in their fixed order, built fresh on every call.
nlohmann::json build_chat_tool_schemas();

// For each element with a string "name": {"name", "description"} (description "" when missing).
nlohmann::json chat_tool_summaries(const nlohmann::json& tools);

}  // namespace sivo::chat::tools
