// The native tool catalogue and the Ollama request shaping.
#include "tools/native_tool_catalogue.h"

#include <array>
#include <map>
#include <stdexcept>

#include "core/text.h"
#include "sivo_tools_embedded.h"
#include "tools/native_tool.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 35> kBaseSet = {
    "read_file",          "list_files",          "count_lines",
    "search_content",     "understand_codebase", "bash",
    "recall_memory",      "web_search",          "web_fetch",
    "browser_read",       "browser_inspect",     "search_components",
    "browser_screenshot", "browser_goto",        "browser_page",
    "browser_click",      "browser_type",        "browser_select",
    "browser_upload",     "browser_press_key",   "browser_wait_for",
    "computer_capture",   "computer_window",     "list_workspaces",
    "list_worktrees",     "editor_status",       "studio_catalog",
    "internal_systems",   "read_email_inbox",    "calendar_get",
    "domain_status",      "telegram_status",     "whatsapp_status",
    "list_agents",        "mcp_list_tools",
};

constexpr std::array<std::string_view, 70> kActionTools = {
    "write_file",
    "edit_file",
    "replace_lines",
    "insert_after_line",
    "delete_lines",
    "delete_file",
    "apply_patch",
    "browser_open",
    "generate_image",
    "generate_video",
    "computer_move",
    "computer_click",
    "computer_double_click",
    "computer_drag",
    "computer_scroll",
    "computer_wait",
    "computer_type",
    "computer_key",
    "open_app",
    "computer_clipboard_get",
    "computer_clipboard_set",
    "open_editor",
    "create_workspace",
    "bootstrap_project",
    "open_studio_app",
    "drive_studio_app",
    "create_3d_asset",
    "fetch_and_import_model",
    "open_rarerorid",
    "create_worktree",
    "open_worktree",
    "send_email",
    "configure_email",
    "calendar_create_event",
    "calendar_delete_event",
    "cloudflare_tunnel_start",
    "cloudflare_tunnel_stop",
    "telegram_send",
    "whatsapp_send",
    "configure_whatsapp",
    "create_agent",
    "assign_agent_task",
    "delegate_sub_operator",
    "save_checkpoint",
    "restore_checkpoint",
    "git_status",
    "git_diff",
    "git_log",
    "git_blame",
    "multi_edit",
    "ask_user",
    "session_brief",
    "sleep",
    "snip_history",
    "monitor",
    "worktree_create",
    "worktree_delete",
    "compute",
    "python",
    "model_list",
    "model_search",
    "model_download",
    "model_switch",
    "provider_list",
    "provider_add",
    "provider_remove",
    "provider_test",
    "provider_models",
    "tool_search",
    "mcp_call_tool",
};

constexpr std::array<std::string_view, 11> kCodeAgentCore = {
    "read_file",     "list_files",        "count_lines",  "search_content", "write_file", "edit_file",
    "replace_lines", "insert_after_line", "delete_lines", "apply_patch",    "bash",
};

constexpr std::string_view kResearchMarker = "READ-ONLY tools during the research phase";
constexpr std::string_view kStandaloneArtifactMarker = "STANDALONE_ARTIFACT_BUILD_HARD_ROUTE";
constexpr std::string_view kCreativeArtifactMarker = "CREATIVE_ARTIFACT_BUILD_HARD_ROUTE";
constexpr std::string_view kCodeAgentMarker = "You are Sivo Code Agent";

// The catalogue-table entries in table order with the flags the catalogue reads.
struct CatalogueEntry {
  std::string_view name;
  uint8_t kind;
  bool read_only;
  bool default_on;
  json (*build)();
};
const std::array<CatalogueEntry, 5> kCatalogueTable = {{
    {"glob", 0, true, true, &glob_tool_definition},
    {"describe_image", 1, true, true, &describe_image_tool_definition},
    {"delegate_parallel", 2, false, true, &delegate_parallel_tool_definition},
    {"blender_setup", 3, false, true, &blender_setup_tool_definition},
    {"blender_run", 3, false, true, &blender_run_tool_definition},
}};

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

json definition_from_row(const json& entry) {
  const std::string name = entry.at("name");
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

// The table is compiled in; a fault in it is a programming error, not a run-time condition.
const FixedDefinitions& fixed_definitions() {
  static const FixedDefinitions kDefinitions = [] {
    FixedDefinitions defs;
    for (const auto& entry : json::parse(resources::native_tools_json())) {
      json definition = definition_from_row(entry);
      if (entry.value("form", "") == "extended") {
        defs.extended_search = std::move(definition);
      } else {
        defs.by_name.emplace(entry.at("name").get<std::string>(), std::move(definition));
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

bool has(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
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

bool browser_tools_enabled(const Env& env) {
  const auto value = env.get("SIVO_BROWSER_TOOLS");
  if (!value) return true;
  const std::string_view v = text::trim(*value);
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

bool is_code_agent_core_tool(const json& definition) {
  return listed(kCodeAgentCore, definition_name(definition));
}

bool kept_in_artifact_route(const json& definition) {
  const std::string name = definition_name(definition);
  return name != "read_file" && name != "search_content" && name != "understand_codebase";
}

json build_native_tools(const json& body, const Env& env, const ToolPermissionCheck& permitted) {
  const std::string system_text = first_message_text(body);
  const bool research = has(system_text, kResearchMarker);
  const bool artifact_route =
      has(system_text, kStandaloneArtifactMarker) || has(system_text, kCreativeArtifactMarker);
  const bool code_agent = has(system_text, kCodeAgentMarker);
  const bool extended = file_and_vision_tools_enabled(env);
  const bool browser = browser_tools_enabled(env);

  json tools = json::array();
  for (auto name : kBaseSet) {
    if (!browser && is_live_browser_tool(name)) continue;
    const json& definition = fixed(name, extended);
    if (artifact_route && !kept_in_artifact_route(definition)) continue;
    tools.push_back(definition);
  }
  for (const auto& entry : kCatalogueTable) {
    if (!(entry.default_on || extended) || !catalogue_tool_available()) continue;
    if (permitted && !permitted(entry.name)) continue;
    if (research && !entry.read_only) continue;
    if (artifact_route && entry.kind == 0) continue;
    tools.push_back(entry.build());
  }
  if (research) return tools;
  for (auto name : kActionTools) tools.push_back(fixed(name, extended));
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
