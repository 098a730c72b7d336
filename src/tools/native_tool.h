// The native tool definition (function-tool form with the `_i` intent property) and its builders,
// the five catalogue-table tools, the argument schemas of the one-JSON-tool-call mode with its
// system instruction, the live-browser tool test and the normalising of a tool value.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"

namespace sivo::tools {

using ToolProperty = std::pair<std::string, nlohmann::json>;

// {"type": "function", "function": {name, description, parameters}} where parameters hold `_i`
// beside `properties`, "required" starts with "_i", and "additionalProperties" is false.
nlohmann::json make_native_tool(std::string_view name, std::string_view description,
                                const std::vector<ToolProperty>& properties,
                                const std::vector<std::string>& required);

nlohmann::json string_param(std::string_view description);
nlohmann::json integer_param(std::string_view description);
nlohmann::json number_param(std::string_view description);
nlohmann::json boolean_param(std::string_view description);
nlohmann::json nonempty_string_param(std::string_view description);
nlohmann::json string_list_param(std::string_view description);
nlohmann::json consequence_param();

// SIVO_FILE_AND_VISION_TOOLS: off when unset or, trimmed, empty, "0", "false", "no" or "off".
bool file_and_vision_tools_enabled(const Env& env);

// The definition of a catalogue-table tool of the tool registry (throws for any other name).
nlohmann::json catalogue_tool_definition(std::string_view name);
// The five catalogue-table tools, from the tool registry.
nlohmann::json glob_tool_definition();
nlohmann::json describe_image_tool_definition();
nlohmann::json delegate_parallel_tool_definition();
nlohmann::json blender_setup_tool_definition();
nlohmann::json blender_run_tool_definition();
// The availability check of every catalogue-table entry.
inline bool catalogue_tool_available() { return true; }

// The system instruction of the one-JSON-tool-call mode (186 characters).
std::string_view json_mode_instruction();
// (name, argument schema) for each offered tool, or only for `wanted` when given.
std::vector<std::pair<std::string, nlohmann::json>> tool_argument_schemas(
    const nlohmann::json& tools, const std::optional<std::string>& wanted);
// Puts the JSON-mode instruction in front of the request's system message (once).
void add_json_schema_tool_instruction(nlohmann::json& body);

// The eight tools of the visible, signed-in browser.
bool is_live_browser_tool(std::string_view name);
bool is_not_live_browser_tool(const nlohmann::json& definition);

// A function-form tool, a flat {name, description, parameters} object or nothing.
std::optional<nlohmann::json> normalize_native_tool(const nlohmann::json& tool);

}  // namespace sivo::tools
