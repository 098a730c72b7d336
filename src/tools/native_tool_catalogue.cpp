// The native tool catalogue and the Ollama request shaping.
#include "tools/native_tool_catalogue.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/env_table.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "tools/native_tool.h"
#include "tools/tool_registry.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 11> kCodeAgentCore = {
    "read_file",     "list_files",        "count_lines",  "search_content", "write_file", "edit_file",
    "replace_lines", "insert_after_line", "delete_lines", "apply_patch",    "bash",
};

constexpr std::string_view kResearchMarker = "READ-ONLY tools during the research phase";
constexpr std::string_view kStandaloneArtifactMarker = "STANDALONE_ARTIFACT_BUILD_HARD_ROUTE";
constexpr std::string_view kCreativeArtifactMarker = "CREATIVE_ARTIFACT_BUILD_HARD_ROUTE";
constexpr std::string_view kCodeAgentMarker = "You are Sivo Code Agent";
// The catalogue group that the artifact routes leave out.
constexpr std::string_view kFileToolGroup = "files";

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

json with_description(json schema, const json& description) {
  if (description.is_string()) schema["description"] = description;
  return schema;
}

// One property row of the table: [name, kind, description or null, extras...].
json parameter_schema(const json& row) {
  const std::string kind = row.at(1);
  if (kind == "consequence") return consequence_param();
  if (kind == "schema") return row.at(2);
  const std::string description = row.at(2).is_string() ? row.at(2).get<std::string>() : "";
  if (kind == "string") return string_param(description);
  if (kind == "integer") return integer_param(description);
  if (kind == "number") return number_param(description);
  if (kind == "boolean") return boolean_param(description);
  if (kind == "nonempty") return nonempty_string_param(description);
  if (kind == "strings") return string_list_param(description);
  if (kind == "object") {
    return json{{"type", "object"}, {"additionalProperties", true}, {"description", description}};
  }
  if (kind == "choice") return with_description(json{{"type", "string"}, {"enum", row.at(3)}}, row.at(2));
  if (kind == "bounded_integer" || kind == "bounded_number") {
    json schema{{"type", kind == "bounded_integer" ? "integer" : "number"}, {"minimum", row.at(3)}};
    if (!row.at(4).is_null()) schema["maximum"] = row.at(4);
    return with_description(std::move(schema), row.at(2));
  }
  throw std::logic_error("unknown parameter kind in the native tool table: " + kind);
}

json definition_from_row(const std::string& name, const json& entry) {
  std::vector<ToolProperty> properties;
  for (const auto& row : entry.at("parameters")) {
    json schema = parameter_schema(row);
    if (name == "computer_key" && row.at(0) == "keys") {
      schema["description"] = computer_key_keys_description(kShortcutModifier);
    }
    properties.emplace_back(row.at(0).get<std::string>(), std::move(schema));
  }
  const std::string description = name == "computer_key" ? computer_key_description(kShortcutModifier)
                                                         : entry.at("description").get<std::string>();
  return make_native_tool(name, description, properties,
                          entry.at("required").get<std::vector<std::string>>());
}

struct FixedDefinitions {
  std::map<std::string, json, std::less<>> by_name;
  json extended_search;
};

// The registry's data file is compiled in; a fault in it is a programming error, not a run-time
// condition.
const FixedDefinitions& fixed_definitions() {
  static const FixedDefinitions kDefinitions = [] {
    FixedDefinitions defs;
    for (const auto& spec : builtin_tool_registry().tools()) {
      if (spec.kind == ToolKind::catalogue || !spec.schema.is_object()) continue;
      defs.by_name.emplace(spec.name, definition_from_row(spec.name, spec.schema));
      if (spec.extended_schema.is_object()) {
        defs.extended_search = definition_from_row(spec.name, spec.extended_schema);
      }
    }
    return defs;
  }();
  return kDefinitions;
}

const json& fixed(std::string_view name, bool extended_search) {
  const auto& defs = fixed_definitions();
  if (extended_search && name == "search_content") return defs.extended_search;
  const auto it = defs.by_name.find(name);
  if (it == defs.by_name.end()) throw std::logic_error("native tool missing from the table");
  return it->second;
}

std::string definition_name(const json& definition) {
  const json::json_pointer pointer("/function/name");
  if (definition.is_object() && definition.contains(pointer) && definition[pointer].is_string()) {
    return definition[pointer].get<std::string>();
  }
  return "";
}

std::string first_message_text(const json& body) {
  if (!body.is_object()) return "";
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return "";
  const json& first = (*messages)[0];
  if (!first.is_object()) return "";
  const auto content = first.find("content");
  if (content == first.end() || !content->is_string()) return "";
  return content->get<std::string>();
}

}  // namespace

std::string computer_key_description(std::string_view modifier) {
  const std::string chord = std::string(modifier) + "+a";
  std::string out = "Send a key or shortcut, such as Return, Escape, or " + chord +
                    " for select-all. On this machine the modifier that runs an application shortcut is " +
                    std::string(modifier);
  if (modifier == "super") {
    out +=
        " (the command key) - ctrl here is the real control key and will do something different, so ctrl+a "
        "is NOT select-all on this machine.";
  } else {
    out += ".";
  }
  return out;
}

std::string computer_key_keys_description(std::string_view modifier) {
  return "Key or shortcut string, xdotool names. Application shortcuts use " + std::string(modifier) +
         " on this machine, for example " + std::string(modifier) + "+a.";
}

std::optional<json> native_tool_definition(std::string_view name, bool extended_search) {
  const auto& defs = fixed_definitions();
  if (extended_search && name == "search_content") return defs.extended_search;
  const auto it = defs.by_name.find(name);
  if (it == defs.by_name.end()) return std::nullopt;
  return it->second;
}

bool browser_tools_enabled(const Env& env) { return env::on(env, "SIVO_BROWSER_TOOLS"); }

bool is_code_agent_core_tool(const json& definition) {
  return listed(kCodeAgentCore, definition_name(definition));
}

bool kept_in_artifact_route(const json& definition) {
  const std::string name = definition_name(definition);
  return name != "read_file" && name != "search_content" && name != "understand_codebase";
}

json build_native_tools(const json& body, const Env& env, const ToolPermissionCheck& permitted) {
  const std::string system_text = first_message_text(body);
  const bool research = text::contains(system_text, kResearchMarker);
  const bool artifact_route = text::contains(system_text, kStandaloneArtifactMarker) ||
                              text::contains(system_text, kCreativeArtifactMarker);
  const bool code_agent = text::contains(system_text, kCodeAgentMarker);
  const bool extended = file_and_vision_tools_enabled(env);
  const bool browser = browser_tools_enabled(env);

  const ToolRegistry& registry = builtin_tool_registry();
  json tools = json::array();
  for (const ToolSpec* spec : registry.offered(ToolKind::base)) {
    if (!browser && is_live_browser_tool(spec->name)) continue;
    const json& definition = fixed(spec->name, extended);
    if (artifact_route && !kept_in_artifact_route(definition)) continue;
    tools.push_back(definition);
  }
  for (const ToolSpec* spec : registry.offered(ToolKind::catalogue)) {
    if (!(spec->default_on || extended) || !catalogue_tool_available()) continue;
    if (permitted && !permitted(spec->name)) continue;
    if (research && !spec->read_only) continue;
    if (artifact_route && spec->group == kFileToolGroup) continue;
    tools.push_back(catalogue_tool_definition(spec->name));
  }
  if (research) return tools;
  for (const ToolSpec* spec : registry.offered(ToolKind::action))
    tools.push_back(fixed(spec->name, extended));
  if (code_agent) {
    json core = json::array();
    for (auto& definition : tools) {
      if (is_code_agent_core_tool(definition)) core.push_back(std::move(definition));
    }
    core.push_back(fixed("task_complete", false));
    return core;
  }
  return tools;
}

void shape_ollama_native_request(json& body, const Env& env, const ToolPermissionCheck& permitted) {
  if (!body.is_object()) return;
  std::optional<json> max_tokens;
  // Whole numbers from 0 up; a JSON text gives them unsigned, a body built in code signed.
  if (const auto it = body.find("max_tokens");
      it != body.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
    max_tokens = *it;
  }

  const auto tools_it = body.find("tools");
  const json source =
      tools_it != body.end() && tools_it->is_array() ? *tools_it : build_native_tools(body, env, permitted);
  json list = json::array();
  for (const auto& tool : source) {
    if (auto normalised = normalize_native_tool(tool)) list.push_back(std::move(*normalised));
  }
  if (list.empty()) list = build_native_tools(body, env, permitted);
  body["tools"] = std::move(list);

  for (const char* key : {"tool_choice", "parallel_tool_calls", "_model_fallback_attempt", "context_mode",
                          "context_window_override", "max_tokens"}) {
    body.erase(key);
  }
  if (max_tokens) {
    if (!body.contains("options") || !body["options"].is_object()) body["options"] = json::object();
    if (!body["options"].contains("num_predict")) body["options"]["num_predict"] = *max_tokens;
  }
}

}  // namespace sivo::tools
