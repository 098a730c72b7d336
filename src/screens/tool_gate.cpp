#include "screens/tool_gate.h"

#include <algorithm>
#include <set>

#include "core/env_table.h"
#include "core/json.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_supervisor.h"

namespace sivo::screens {

using nlohmann::json;

json summarize_tool_schemas(const json& schemas) {
  json out = json::array();
  if (!schemas.is_array()) return out;
  for (const auto& s : schemas) {
    if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
    const json input = s.value("input_schema", json::object());
    std::set<std::string> required;
    if (input.is_object() && input.contains("required") && input["required"].is_array()) {
      for (const auto& r : input["required"])
        if (r.is_string()) required.insert(r.get<std::string>());
    }
    json parameters = json::object();  // nlohmann's object keeps its keys in ascending order
    if (input.is_object() && input.contains("properties") && input["properties"].is_object()) {
      for (const auto& [name, property] : input["properties"].items()) {
        const bool typed = property.is_object() && property.contains("type") && property["type"].is_string();
        parameters[name] = {{"required", required.contains(name)},
                            {"type", typed ? property["type"].get<std::string>() : std::string("string")}};
      }
    }
    const bool described = s.contains("description") && s["description"].is_string();
    out.push_back({{"description", described ? s["description"].get<std::string>() : std::string()},
                   {"name", s["name"]},
                   {"parameters", std::move(parameters)}});
  }
  return out;
}

bool tool_gate_disabled(const Env& env) { return env::on(env, "SIVO_TOOL_GATE_DISABLE"); }

json gate_catalogue_of(const json& schemas) {
  json catalogue = summarize_tool_schemas(schemas);
  for (auto& entry : catalogue) {
    std::string description = entry["description"];
    if (const size_t end = description.find(". "); end != std::string::npos) description.resize(end + 1);
    entry["description"] = text::utf8_safe_cut_bytes(description, 160);
  }
  return catalogue;
}

std::optional<std::string> ask_tool_gate(ToolGateServices& s, const std::string& prompt) {
  if (s.lanes == nullptr) return std::nullopt;
  const auto port = s.lanes->ensure_tool_gate_lane(s.port);
  if (!port) return std::nullopt;
  json body = {{"prompt", prompt},
               {"n_predict", 160},
               {"temperature", 0.0},
               {"stop", json::array({"\n\n", "</s>", "<tool_gate>"})}};
  if (s.request_extra.is_object()) body.update(s.request_extra);
  HttpRequest request =
      lanes::lane_post_request(s.keys, *port, lanes::kEngineCompletionPath,
                               body.dump(-1, ' ', false, json::error_handler_t::replace), s.completion_limit);
  auto answer = s.http.fetch_ok(std::move(request));
  if (!answer) return std::nullopt;
  auto doc = parse_json(answer->body);
  if (!doc || !doc->is_object() || !doc->contains("content") || !(*doc)["content"].is_string())
    return std::nullopt;
  const std::string content(text::trim((*doc)["content"].get<std::string>()));
  if (content.empty()) return std::nullopt;
  return content;
}

}  // namespace sivo::screens
