#include "operator/tools/app_control_tools.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/text.h"
#include "server/app_event_channel.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using Kind = AppControlOutcome::Kind;

json string_property(std::string_view description) {
  return json{{"type", "string"}, {"description", std::string(description)}};
}

json object_schema(json properties, std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

json enum_string_schema(std::string_view key, std::vector<std::string> values, std::string_view description) {
  json property = string_property(description);
  property["enum"] = std::move(values);
  return object_schema(json{{std::string(key), std::move(property)}}, {std::string(key)});
}

std::vector<BusToolSpec> make_specs() {
  return {
      {enum_string_schema("theme", {"light", "dark", "midnight", "toggle"}, "Which theme to apply."),
       "app_set_theme", "Switch the app theme: light, dark, midnight, or toggle."},
      {object_schema({{"mascot", string_property("Mascot name, e.g. vavez or cat.")}}, {"mascot"}),
       "app_set_mascot", "Change the app mascot/companion character (e.g. vavez, cat)."},
      {object_schema({{"color", string_property("English color word.")}}, {"color"}), "app_set_accent",
       "Change the app's accent color. Pass an English color word (e.g. blue, teal, coral)."},
      {enum_string_schema("mode", {"all", "single"}, "GPU usage mode."), "app_set_gpu_mode",
       "Set the runtime to use all GPUs combined or a single GPU."},
      {object_schema({{"section", string_property("Settings section, e.g. essentials, models, appearance.")}},
                     {}),
       "app_open_settings", "Open the Settings screen, optionally to a specific section."},
      {object_schema(
           {{"page", string_property("Target surface: dashboard | workbench | chat | studio | world_lab.")}},
           {"page"}),
       "app_open_page", "Navigate to a top-level app surface (dashboard, workbench, chat, etc.)."},
      {object_schema({{"url", string_property("Absolute http(s) URL to open.")}}, {"url"}), "app_navigate",
       "Open a URL inside the app's in-app browser."},
      {object_schema({{"model", string_property("Model reference, e.g. qwen3.5-2b, glm-9b.")}}, {"model"}),
       "app_set_model", "Switch the active chat model. Pass the model reference exactly as named."},
      {object_schema({{"title", string_property("Panel title.")},
                      {"text", string_property("Markdown/plain text body to show.")}},
                     {"title"}),
       "app_open_panel", "Open a side context panel in the app showing text/markdown the user should see."},
      {object_schema({{"url", string_property("Absolute http(s) URL (or a search term).")}}, {"url"}),
       "app_open_browser", "Open a URL in an external browser tab."},
      {object_schema({{"path", string_property("Optional path to open.")}}, {}), "app_open_editor",
       "Open the code editor (VS Code) in the app, optionally at a path."},
      {object_schema({{"name", string_property("Specialist name.")},
                      {"role", string_property("Short role, e.g. researcher, coder.")},
                      {"description", string_property("What this specialist does.")},
                      {"instructions", string_property("System instructions for the specialist.")}},
                     {"name"}),
       "app_create_agent",
       "Create a persistent specialist agent (a named sub-assistant with its own role/instructions)."},
  };
}

// The action words of app_control: which bus tool each names and under which key its value goes.
struct ActionAlias {
  std::vector<std::string_view> words;
  std::string_view tool;
  std::string_view key;
};

const std::vector<ActionAlias>& action_aliases() {
  static const std::vector<ActionAlias> aliases = {
      {{"set_theme", "theme"}, "app_set_theme", "theme"},
      {{"set_accent", "accent"}, "app_set_accent", "color"},
      {{"set_gpu", "set_gpu_mode", "gpu"}, "app_set_gpu_mode", "mode"},
      {{"set_model", "model", "switch_model"}, "app_set_model", "model"},
      {{"set_mascot", "mascot", "companion"}, "app_set_mascot", "mascot"},
      {{"open_settings", "settings"}, "app_open_settings", "section"},
      {{"open_page", "page", "navigate_page", "go_to"}, "app_open_page", "page"},
      {{"open_panel", "panel"}, "app_open_panel", "title"},
      {{"open_editor", "editor", "vscode"}, "app_open_editor", "path"},
      {{"navigate", "open_url"}, "app_navigate", "url"},
      {{"open_browser", "browser"}, "app_open_browser", "url"},
      {{"create_agent", "create_specialist", "new_agent"}, "app_create_agent", "name"},
  };
  return aliases;
}

std::string trimmed_lower(std::string_view s) { return text::ascii_lower(text::trim(s)); }

AppControlRun finish(std::string_view tool, AppControlOutcome outcome, const json& detail) {
  std::string text = format_app_control_outcome(tool, outcome, detail);
  return AppControlRun{std::move(outcome), std::move(text)};
}

AppControlRun refusal(std::string_view tool, Kind kind, std::string message) {
  AppControlOutcome outcome;
  outcome.kind = kind;
  outcome.text = std::move(message);
  return finish(tool, std::move(outcome), json::object());
}

// A notice the account's windows show without answering it; returns how many were told.
uint64_t publish_notice(const AppControlServices& s, json notice) {
  if (s.events == nullptr) return 0;
  json event = {
      {"type", "action"}, {"observe", true}, {"action", std::move(notice)}, {"account_id", s.account}};
  if (s.events->window_count(s.account) == 0) return 0;
  return s.events->send(std::move(event)) == 0 ? 0 : s.events->window_count(s.account);
}

std::string error_text_of(const json& answer, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (answer.is_object() && answer.contains(key) && answer[key].is_string())
      return answer[key].get<std::string>();
  return {};
}

AppControlRun run_create_agent(const AppControlServices& s, const json& args) {
  const std::string tool = "app_create_agent";
  if (s.backend == nullptr)
    return refusal(tool, Kind::not_applied, "the app backend is not reachable from this process");
  const auto name = non_empty_string_arg(args, "name");
  if (!name) return refusal(tool, Kind::invalid_args, "a specialist needs a name");
  json body = {{"name", *name}, {"parent_id", "sivo"}};
  for (const char* key : {"role", "description", "instructions", "model", "icon"})
    if (auto v = non_empty_string_arg(args, key)) body[key] = *v;
  const json answer = s.backend->create_agent(body);
  if (const std::string error = error_text_of(answer, {"error"}); !error.empty())
    return refusal(tool, Kind::not_applied, error);
  std::string id = error_text_of(answer, {"id"});
  if (id.empty()) id = *name;
  const uint64_t told =
      publish_notice(s, json{{"type", "agents_changed"}, {"agent_id", id}, {"agent_name", *name}});
  return refusal(tool, Kind::applied_in_app,
                 "the specialist " + *name + " exists now (id " + id + "); " + std::to_string(told) +
                     " open window(s) were told to show it");
}

AppControlRun run_set_model(const AppControlServices& s, const json& args) {
  const std::string tool = "app_set_model";
  if (s.backend == nullptr)
    return refusal(tool, Kind::not_applied, "the app backend is not reachable from this process");
  const auto model = non_empty_string_arg(args, "model");
  if (!model) return refusal(tool, Kind::invalid_args, "a model switch needs a model reference");
  const json answer =
      s.backend->switch_model(json{{"model_name", *model}, {"warm", true}, {"load_if_installed", true}});
  if (answer.is_object() && answer.value("switched", json()) == true) {
    const json restarting_value = answer.value("restarting", json(false));
    const bool restarting = restarting_value.is_boolean() && restarting_value.get<bool>();
    const uint64_t told =
        publish_notice(s, json{{"type", "model_changed"}, {"model", *model}, {"restarting", restarting}});
    const std::string n = std::to_string(told);
    return refusal(tool, Kind::applied_in_app,
                   restarting
                       ? "the chat model is " + *model + " now and the local runtime is reloading it; " + n +
                             " open window(s) were told"
                       : "the chat model is " + *model + " now; " + n + " open window(s) were told");
  }
  std::string error = error_text_of(answer, {"error", "detail"});
  if (error.empty()) error = "the runtime did not accept the switch";
  return refusal(tool, Kind::not_applied, error);
}

}  // namespace

const std::vector<BusToolSpec>& bus_tool_specs() {
  static const std::vector<BusToolSpec> specs = make_specs();
  return specs;
}

const BusToolSpec* find_bus_tool(std::string_view name) {
  for (const BusToolSpec& spec : bus_tool_specs())
    if (spec.name == name) return &spec;
  return nullptr;
}

bool is_app_control_tool(std::string_view name) {
  return name == "app_control" || find_bus_tool(name) != nullptr;
}

std::optional<std::string> string_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::optional<std::string> non_empty_string_arg(const json& args, std::string_view key) {
  auto value = string_arg(args, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<json> form_app_action(std::string_view tool, const json& args) {
  json inner;
  if (tool == "app_set_theme") {
    const auto theme = string_arg(args, "theme");
    if (!theme || (*theme != "light" && *theme != "dark" && *theme != "midnight" && *theme != "toggle"))
      return std::nullopt;
    inner = {{"type", "set_theme"}, {"theme", *theme}};
  } else if (tool == "app_set_mascot") {
    const auto mascot = non_empty_string_arg(args, "mascot");
    if (!mascot) return std::nullopt;
    inner = {{"type", "set_mascot"}, {"mascot", text::ascii_lower(*mascot)}};
  } else if (tool == "app_set_accent") {
    const auto color = non_empty_string_arg(args, "color");
    if (!color) return std::nullopt;
    inner = {{"type", "set_accent"}, {"color", text::ascii_lower(*color)}};
  } else if (tool == "app_set_gpu_mode") {
    const auto mode = string_arg(args, "mode");
    if (!mode || (*mode != "all" && *mode != "single")) return std::nullopt;
    inner = {{"type", "set_gpu_mode"}, {"mode", *mode}};
  } else if (tool == "app_open_settings") {
    inner = {{"type", "open_settings"}, {"section", string_arg(args, "section").value_or("essentials")}};
  } else if (tool == "app_open_page") {
    const auto page = non_empty_string_arg(args, "page");
    if (!page) return std::nullopt;
    inner = {{"type", "open_page"}, {"page", *page}, {"target", *page}};
  } else if (tool == "app_navigate") {
    // The in-app browser opens web addresses only: no file:, javascript: or app-internal scheme.
    const auto url = non_empty_string_arg(args, "url");
    if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) return std::nullopt;
    inner = {{"type", "navigate"}, {"url", *url}};
  } else if (tool == "app_set_model") {
    const auto model = non_empty_string_arg(args, "model");
    if (!model) return std::nullopt;
    inner = {{"type", "set_model"}, {"model", *model}};
  } else if (tool == "app_open_panel") {
    const auto title = non_empty_string_arg(args, "title");
    if (!title) return std::nullopt;
    inner = {{"type", "open_panel"}, {"title", *title}};
    if (args.contains("text") && args["text"].is_string()) inner["text"] = args["text"];
  } else if (tool == "app_open_browser") {
    // A web address, or a bare host or search words (no scheme at all); any other scheme is refused.
    const auto url = non_empty_string_arg(args, "url");
    if (!url) return std::nullopt;
    const std::string lower = text::ascii_lower(*url);
    const bool web = lower.starts_with("http://") || lower.starts_with("https://");
    if (!web && url->find(':') != std::string::npos) return std::nullopt;
    inner = {{"type", "open_browser"}, {"url", *url}};
  } else if (tool == "app_open_editor") {
    inner = {{"type", "open_editor"}};
    if (auto path = string_arg(args, "path")) inner["path"] = *path;
  } else if (tool == "app_create_agent") {
    const auto name = non_empty_string_arg(args, "name");
    if (!name) return std::nullopt;
    json cfg = {{"name", *name}};
    for (const char* key : {"role", "description", "instructions"})
      if (auto v = string_arg(args, key)) cfg[key] = *v;
    inner = {{"type", "create_specialist"}, {"cfg", std::move(cfg)}};
  } else {
    return std::nullopt;
  }
  return json{{"type", "action"}, {"action", std::move(inner)}};
}

std::optional<AppControlRun> run_app_control_tool(const AppControlServices& s, std::string_view tool,
                                                  const json& args) {
  std::string name(tool);
  json bus_args = args.is_object() ? args : json::object();
  if (tool == "app_control") {
    const std::string written = string_arg(args, "action").value_or("");
    const std::string action = trimmed_lower(written);
    const ActionAlias* alias = nullptr;
    for (const ActionAlias& a : action_aliases())
      if (std::ranges::find(a.words, std::string_view(action)) != a.words.end()) alias = &a;
    if (alias == nullptr)
      return refusal(
          "app_control", Kind::invalid_args,
          "'" + written +
              "' is not one of set_theme, set_accent, set_gpu, set_model, set_mascot, open_settings, "
              "open_page, open_panel, open_editor, navigate, open_browser, create_agent");
    name = std::string(alias->tool);
    const std::string key(alias->key);
    std::string value = string_arg(args, "value").value_or(string_arg(args, key).value_or(""));
    json made = json::object();
    if (!value.empty() || (name != "app_open_settings" && name != "app_open_editor")) made[key] = value;
    for (const char* carried : {"role", "description", "instructions", "text", "section"})
      if (carried != key && args.is_object() && args.contains(carried)) made[carried] = args[carried];
    bus_args = std::move(made);
  } else if (find_bus_tool(tool) == nullptr) {
    return std::nullopt;
  }
  if (name == "app_create_agent") return run_create_agent(s, bus_args);
  if (name == "app_set_model") return run_set_model(s, bus_args);

  std::optional<json> action = form_app_action(name, bus_args);
  if (!action)
    return refusal(
        name, Kind::invalid_args,
        "could not form a valid app action from " + dump_json(bus_args) +
            ". Check the action's value (e.g. theme must be light|dark|midnight, navigate needs an "
            "http(s) url).");
  const json inner = (*action)["action"];
  AppControlOutcome outcome;
  if (s.bus != nullptr && s.clock != nullptr)
    outcome = s.bus->publish_request(s.events, s.account, std::move(*action), "chat", *s.clock, s.ack_window);
  return finish(name, std::move(outcome), inner);
}

}  // namespace sivo::operator_
