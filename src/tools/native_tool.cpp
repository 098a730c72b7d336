// Native tool definitions and the one-JSON-tool-call mode.
#include "tools/native_tool.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/env_table.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "sivo_tools_embedded.h"
#include "tools/tool_registry.h"

namespace sivo::tools {

namespace {

using nlohmann::json;

constexpr std::string_view kIntentDescription = "Short intent for this exact tool call before it executes.";

constexpr std::string_view kConsequenceText =
    "REQUIRED. Judge this from the control itself: its words, its kind, the form and the page it is on, read "
    "in the page's own language. \"reversible\" means the action can be undone (filling a field, saving a "
    "draft, opening a menu, signing in, choosing an option). \"irreversible\" means it buys, pays, sends, "
    "posts, deletes or otherwise cannot be taken back. \"unknown\" means it genuinely cannot be told from "
    "what "
    "is visible. When unsure, read the page first. Any value other than \"reversible\" makes Sivo ask the "
    "person before the action runs.";

json typed(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

json object_schema(json properties, std::vector<std::string> required) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json argument_schema(std::string_view name) {
  const json str{{"type", "string"}};
  const json positive{{"type", "integer"}, {"minimum", 1}};
  if (name == "write_file") return object_schema({{"path", str}, {"content", str}}, {"path", "content"});
  if (name == "read_file") {
    return object_schema({{"path", str}, {"offset", positive}, {"limit", positive}}, {"path"});
  }
  if (name == "str_replace") {
    return object_schema({{"path", str}, {"old_string", str}, {"new_string", str}},
                         {"path", "old_string", "new_string"});
  }
  if (name == "bash") return object_schema({{"command", str}}, {"command"});
  if (name == "task_complete") return object_schema({{"summary", str}}, {});
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}};
}

}  // namespace

json make_native_tool(std::string_view name, std::string_view description,
                      const std::vector<ToolProperty>& properties, const std::vector<std::string>& required) {
  json props = json::object();
  props["_i"] = typed("string", kIntentDescription);
  for (const auto& [key, schema] : properties) props[key] = schema;
  json req = json::array({"_i"});
  for (const auto& r : required) {
    if (r != "_i") req.push_back(r);
  }
  return json{
      {"type", "function"},
      {"function",
       {{"name", name},
        {"description", description},
        {"parameters",
         {{"type", "object"}, {"properties", props}, {"required", req}, {"additionalProperties", false}}}}}};
}

json string_param(std::string_view description) { return typed("string", description); }
json integer_param(std::string_view description) { return typed("integer", description); }
json number_param(std::string_view description) { return typed("number", description); }
json boolean_param(std::string_view description) { return typed("boolean", description); }
json nonempty_string_param(std::string_view description) {
  json p = typed("string", description);
  p["minLength"] = 1;
  return p;
}
json string_list_param(std::string_view description) {
  return json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}
json consequence_param() {
  return json{{"type", "string"},
              {"enum", {"reversible", "irreversible", "unknown"}},
              {"description", kConsequenceText}};
}

bool file_and_vision_tools_enabled(const Env& env) { return env::on(env, "SIVO_FILE_AND_VISION_TOOLS"); }

// The catalogue-table tools' definitions come from the registry's data file; a fault there is a
// build fault, not a run-time one.
json catalogue_tool_definition(std::string_view name) {
  const ToolSpec* spec = builtin_tool_registry().find(name);
  if (spec != nullptr && spec->kind == ToolKind::catalogue && spec->schema.is_object()) {
    const json& entry = spec->schema;
    std::vector<ToolProperty> properties;
    for (const auto& p : entry["parameters"]) {
      const std::string kind = p[1];
      json schema;
      if (kind == "string") {
        schema = string_param(p[2].get<std::string>());
      } else if (kind == "integer") {
        schema = integer_param(p[2].get<std::string>());
      } else if (kind == "boolean") {
        schema = boolean_param(p[2].get<std::string>());
      } else {
        schema = p[2];
      }
      properties.emplace_back(p[0].get<std::string>(), std::move(schema));
    }
    return make_native_tool(name, entry["description"].get<std::string>(), properties,
                            entry["required"].get<std::vector<std::string>>());
  }
  throw std::logic_error("catalogue tool missing from the tool registry");
}

json glob_tool_definition() { return catalogue_tool_definition("glob"); }
json describe_image_tool_definition() { return catalogue_tool_definition("describe_image"); }
json delegate_parallel_tool_definition() { return catalogue_tool_definition("delegate_parallel"); }
json blender_setup_tool_definition() { return catalogue_tool_definition("blender_setup"); }
json blender_run_tool_definition() { return catalogue_tool_definition("blender_run"); }

std::string_view json_mode_instruction() { return resources::json_mode_instruction_txt(); }

std::vector<std::pair<std::string, json>> tool_argument_schemas(const json& tools,
                                                                const std::optional<std::string>& wanted) {
  std::vector<std::pair<std::string, json>> out;
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    // The name is the text at /function/name, else the text at name.
    const json* name = nullptr;
    if (tool.is_object()) {
      const json::json_pointer fn("/function/name");
      if (tool.contains(fn) && tool[fn].is_string()) {
        name = &tool[fn];
      } else if (tool.contains("name") && tool["name"].is_string()) {
        name = &tool["name"];
      }
    }
    if (!name) continue;
    const std::string trimmed_name = text::trimmed(name->get_ref<const std::string&>());
    if (trimmed_name.empty() || (wanted && *wanted != trimmed_name)) continue;
    out.emplace_back(trimmed_name, argument_schema(trimmed_name));
  }
  return out;
}

void add_json_schema_tool_instruction(json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return;
  json& messages = body["messages"];
  const std::string instruction(json_mode_instruction());
  if (!messages.empty() && messages[0].is_object() && messages[0].value("role", json()) == "system") {
    json& first = messages[0];
    const std::string old = first.contains("content") && first["content"].is_string()
                                ? first["content"].get<std::string>()
                                : std::string();
    if (old.find("TOOL-CALL JSON MODE") != std::string::npos) return;
    first["content"] = instruction + "\n\n" + old;
    return;
  }
  messages.insert(messages.begin(), json{{"role", "system"}, {"content", instruction}});
}

bool is_live_browser_tool(std::string_view name) {
  for (std::string_view n : {"browser_goto", "browser_page", "browser_click", "browser_type",
                             "browser_select", "browser_upload", "browser_press_key", "browser_wait_for"}) {
    if (n == name) return true;
  }
  return false;
}

bool is_not_live_browser_tool(const json& definition) {
  const json::json_pointer fn("/function/name");
  std::string name;
  if (definition.is_object() && definition.contains(fn) && definition[fn].is_string()) name = definition[fn];
  return !is_live_browser_tool(name);
}

std::optional<json> normalize_native_tool(const json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const json* fn = &tool;
  if (tool.contains("type") && tool["type"] == "function") {
    if (!tool.contains("function")) return std::nullopt;
    fn = &tool["function"];
  } else if (tool.contains("function")) {
    fn = &tool["function"];
  }
  if (!fn->is_object() || !fn->contains("name") || !(*fn)["name"].is_string()) return std::nullopt;
  const std::string name = text::trimmed((*fn)["name"].get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  const std::string description = fn->contains("description") && (*fn)["description"].is_string()
                                      ? (*fn)["description"].get<std::string>()
                                      : "";
  const json parameters =
      fn->contains("parameters")
          ? (*fn)["parameters"]
          : json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
  return json{{"type", "function"},
              {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

}  // namespace sivo::tools
