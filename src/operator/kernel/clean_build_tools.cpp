#include "operator/kernel/clean_build_tools.h"

#include <array>
#include <string_view>

#include "core/env_table.h"
#include "core/text.h"
#include "operator/text/tool_call_paths.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 9> kNarrow = {"tool_search",        "write_file", "read_file",
                                                     "str_replace",        "list_files", "browser_inspect",
                                                     "browser_screenshot", "web_search", "web_fetch"};
constexpr std::array<std::string_view, 18> kWide = {
    "tool_search",     "internal_systems", "write_file",      "read_file",          "str_replace",
    "list_files",      "search_content",   "browser_inspect", "browser_screenshot", "computer_capture",
    "computer_window", "computer_key",     "computer_click",  "computer_type",      "computer_scroll",
    "open_app",        "web_search",       "generate_image"};
constexpr std::array<std::string_view, 9> kModelTools = {
    "model_list",   "model_search",    "model_download", "model_switch",   "provider_list",
    "provider_add", "provider_remove", "provider_test",  "provider_models"};

json function_tool(std::string_view name, std::string_view description, json parameters) {
  return {
      {"type", "function"},
      {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

json object_schema(json properties, json required, bool additional) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", additional}};
}

json line_edit_tools() {
  json out = json::array();
  out.push_back(function_tool(
      "str_replace",
      "Make a SMALL targeted edit to an existing file: replace the FIRST exact occurrence of old_string with "
      "new_string. STRONGLY PREFERRED over rewriting the whole file (re-emitting a large file drops/garbles "
      "content). Keep old_string short but unique; copy it verbatim from the file (no line numbers).",
      object_schema(
          {{"path",
            {{"type", "string"},
             {"description", "Optional relative path; defaults to the entry file (index.html)."}}},
           {"old_string",
            {{"type", "string"},
             {"minLength", 1},
             {"description",
              "Exact text to find - must occur once, copied verbatim from the current file."}}},
           {"new_string",
            {{"type", "string"}, {"description", "Replacement text (may be empty to delete old_string)."}}}},
          json::array({"old_string", "new_string"}), false)));
  out.push_back(function_tool(
      "replace_lines",
      "Replace an INCLUSIVE range of lines in a file with new content, addressed by the 1-indexed line "
      "numbers "
      "shown in read_file output. The EASIEST way to make a targeted edit: read the region, then replace "
      "exactly "
      "those lines. After the edit, line numbers shift - re-read before another line edit.",
      object_schema(
          {{"path", {{"type", "string"}, {"description", "The file to edit (relative or absolute)."}}},
           {"first_line",
            {{"type", "integer"},
             {"minimum", 1},
             {"description", "First line of the range (1-indexed, inclusive)."}}},
           {"last_line",
            {{"type", "integer"}, {"minimum", 1}, {"description", "Last line of the range (inclusive)."}}},
           {"content",
            {{"type", "string"},
             {"minLength", 1},
             {"description", "The replacement lines (complete, real code - no placeholders)."}}}},
          json::array({"path", "first_line", "last_line", "content"}), false)));
  out.push_back(function_tool(
      "insert_after_line",
      "Insert new lines AFTER the given 1-indexed line (0 inserts at the very top). Use for adding code "
      "without "
      "touching existing lines.",
      object_schema(
          {{"path", {{"type", "string"}, {"description", "The file to edit."}}},
           {"line",
            {{"type", "integer"},
             {"minimum", 0},
             {"description", "Insert after this 1-indexed line; 0 = top of file."}}},
           {"content", {{"type", "string"}, {"minLength", 1}, {"description", "The lines to insert."}}}},
          json::array({"path", "line", "content"}), false)));
  out.push_back(
      function_tool("delete_lines", "Delete an INCLUSIVE range of 1-indexed lines from a file.",
                    object_schema({{"path", {{"type", "string"}, {"description", "The file to edit."}}},
                                   {"first_line", {{"type", "integer"}, {"minimum", 1}}},
                                   {"last_line", {{"type", "integer"}, {"minimum", 1}}}},
                                  json::array({"path", "first_line", "last_line"}), false)));
  return out;
}

json app_control_tool() {
  json tool = function_tool(
      "app_control",
      "Control the Sivo app directly \u2014 change settings, theme, model, or open pages. You are wired "
      "straight "
      "into the app: do NOT use the desktop, Playwright, or screenshots for this. Pass `action` and `value`. "
      "Actions: set_theme (value: light|dark|midnight|toggle), set_accent (value: a color), set_gpu (value: "
      "all|single), set_model (value: model name), set_mascot (value: vavez|cat), open_settings (value: "
      "section), open_page (value: dashboard|workbench|chat), open_panel (value: title), open_editor (value: "
      "path), navigate (value: url), open_browser (value: url), create_agent (value: name). Example: to "
      "switch to "
      "dark mode call app_control(action=\"set_theme\", value=\"dark\").",
      object_schema(
          {{"action",
            {{"type", "string"}, {"description", "What to do, e.g. set_theme, open_page, set_model."}}},
           {"value",
            {{"type", "string"}, {"description", "The parameter, e.g. dark, dashboard, qwen3.5-2b."}}}},
          json::array({"action"}), true));
  tool["x_sivo_tier"] = "write";
  return tool;
}

json task_complete_tool() {
  return function_tool(
      "task_complete",
      "Call this ONLY when the goal is genuinely achieved (verified by what you just observed). Provide a "
      "short "
      "summary of what was accomplished.",
      object_schema(
          {{"summary", {{"type", "string"}, {"description", "Short summary of what was accomplished."}}}},
          json::array({"summary"}), false));
}

}  // namespace

bool clean_build_all_tools(const Env& env) { return env::on(env, "SIVO_CLEAN_BUILD_ALL_TOOLS"); }

json clean_build_tools(const json& catalogue, bool narrow, const std::set<std::string>& further,
                       bool tool_bus, const Env& env) {
  json out = json::array();
  const bool all = clean_build_all_tools(env);
  // The list's own tools take the place of catalogue tools of the same name: a provider refuses a
  // request that offers two tools with one name.
  static constexpr std::array<std::string_view, 6> kOwn = {
      "str_replace", "replace_lines", "insert_after_line", "delete_lines", "app_control", "task_complete"};
  if (catalogue.is_array())
    for (const auto& tool : catalogue) {
      const std::string name = extract_tool_call_name(tool);
      if (std::ranges::find(kOwn, name) != kOwn.end()) continue;
      const bool allowed = narrow ? std::ranges::find(kNarrow, name) != kNarrow.end()
                                  : std::ranges::find(kWide, name) != kWide.end();
      if (all || allowed || further.contains(name)) out.push_back(tool);
    }
  for (auto& tool : line_edit_tools()) out.push_back(std::move(tool));
  if (tool_bus) {
    out.push_back(app_control_tool());
    if (catalogue.is_array())
      for (std::string_view name : kModelTools) {
        const bool listed =
            std::ranges::any_of(out, [&](const json& t) { return extract_tool_call_name(t) == name; });
        if (listed) continue;
        for (const auto& tool : catalogue)
          if (extract_tool_call_name(tool) == name) {
            out.push_back(tool);
            break;
          }
      }
  }
  out.push_back(task_complete_tool());
  return out;
}

}  // namespace sivo::operator_::kernel
