#include "operator/tools/model_tools.h"

#include <optional>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "http/percent_decode.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/executor_routines.h"
#include "operator/tools/local_api_tools.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using std::chrono::seconds;

std::string head(std::string_view body, size_t n) { return text::utf8_prefix_chars(body, n); }

std::string http_error(const LocalAnswer& a, size_t n) {
  return "HTTP " + std::to_string(a.status) + ": " + head(a.body, n);
}

json parsed_or(const std::string& body, json fallback) {
  auto value = parse_json(body);
  return value ? *value : fallback;
}

std::string pretty(const json& value, const std::string& fallback) {
  try {
    return value.dump(2);
  } catch (const std::exception&) {
    return fallback;
  }
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

std::string segment(const json& args, const char* key) {
  return http::percent_encode_component(trimmed_text_member(args, key));
}

std::string model_list(const LocalApi& api) {
  const auto a = call_local_api(api, "GET", "/api/models/installed", std::nullopt, seconds(20));
  if (a.transport_error) return "Error listing models: " + *a.transport_error;
  if (!a.ok()) return "Error listing models: " + http_error(a, 500);
  const json answer = parsed_or(a.body, json{{"raw", a.body}});
  json names = json::array();
  if (const json models = member_or_null(answer, "models"); models.is_array()) {
    for (const auto& m : models) {
      if (m.is_object() && m.contains("name") && m["name"].is_string()) names.push_back(m["name"]);
    }
  }
  const json out = {{"models", names},
                    {"active_model", member_or_null(answer, "active_model")},
                    {"served_models", member_or_null(answer, "served_models")}};
  return pretty(out, R"({"models":[]})");
}

std::string model_search(const LocalApi& api, const json& args) {
  if (trimmed_text_member(args, "query").empty()) return "Error: query is required for model_search";
  const std::string query = call_text_arg(args, "query");
  const auto a =
      call_local_api(api, "GET", "/api/models/store?q=" + http::percent_encode_component(query) + "&limit=12",
                     std::nullopt, seconds(20));
  if (a.transport_error) return "Error searching models: " + *a.transport_error;
  if (!a.ok()) return "Error searching models: " + http_error(a, 500);
  const json answer = parsed_or(a.body, json{{"raw", a.body}});
  json models = json::array();
  if (const json list = member_or_null(answer, "models"); list.is_array()) {
    for (const auto& m : list) {
      if (models.size() == 12) break;
      models.push_back({{"id", member_or_null(m, "id")},
                        {"name", member_or_null(m, "name")},
                        {"size_hint", member_or_null(m, "size_hint")},
                        {"estimated_gb", member_or_null(m, "estimated_gb")},
                        {"fits_gpu", member_or_null(m, "fits_gpu")}});
    }
  }
  return pretty(json{{"query", query}, {"models", models}}, R"({"models":[]})");
}

std::string model_download(const LocalApi& api, const json& args) {
  const std::string model = trimmed_text_member(args, "model");
  if (model.empty()) return "Error: model is required for model_download";
  const std::string raw = call_text_arg(args, "model");
  const auto a = call_local_api(api, "POST", "/api/models/store/download",
                                json{{"model_id", raw}, {"model", raw}}, seconds(30));
  if (a.transport_error) return "Error starting model download: " + *a.transport_error;
  if (!a.ok()) return "Error starting model download: " + http_error(a, 800);
  return "model_download: download started/queued for " + model + ". Check the Models page for progress.";
}

std::string model_switch(const LocalApi& api, const json& args,
                         const std::vector<providers::ModelProvider>& known) {
  const std::string model = trimmed_text_member(args, "model");
  if (model.empty()) return "Error: model is required for model_switch";
  if (auto checked = check_external_model_ref(known, model); !checked)
    return "Error: " + checked.error().message;
  std::string target = text::ascii_lower(text::trim(call_text_arg(args, "target")));
  if (target.empty()) target = "chat";
  std::vector<std::string> roles;
  if (target == "chat" || target == "main") {
    roles = {"chat"};
  } else if (target == "operator") {
    roles = {"operator"};
  } else if (target == "both" || target == "chat+operator" || target == "operator+chat") {
    roles = {"chat", "operator"};
  } else {
    return "Error: target must be chat, operator, or both";
  }
  std::string out = "model_switch result:";
  for (const auto& role : roles) {
    json body = {{"model_name", model}, {"restart_runtime", true}, {"warm", true}};
    if (role == "operator") body["role"] = "operator";
    const auto a = call_local_api(api, "POST", "/api/models/switch", body, seconds(180));
    std::string line;
    if (a.transport_error) {
      line = role + ": request failed: " + *a.transport_error;
    } else if (!a.ok()) {
      line = role + ": " + http_error(a, 800);
    } else {
      auto parsed = parse_json(a.body);
      const json answer = parsed ? *parsed : json{{"raw", a.body}};
      const bool refused =
          answer.is_object() &&
          (answer.contains("error") || (answer.contains("switched") && answer["switched"] == false));
      std::string compact;
      try {
        compact = answer.dump();
      } catch (const std::exception&) {
        compact = head(a.body, 800);
      }
      line = refused ? role + ": " + compact
                     : role + ": switched to " + model + " (lane reloads/restarts if needed): " + compact;
    }
    out += "\n" + line;
  }
  return out;
}

std::string provider_list(const LocalApi& api) {
  const auto a = call_local_api(api, "GET", "/api/providers", std::nullopt, seconds(20));
  if (a.transport_error) return "Error listing providers: " + *a.transport_error;
  if (!a.ok()) return "Error listing providers: " + http_error(a, 500);
  const json answer = parsed_or(a.body, json::array());
  json providers = json::array();
  if (answer.is_array()) {
    for (const auto& p : answer) {
      const json key = member_or_null(p, "has_api_key");
      providers.push_back({{"id", member_or_null(p, "id")},
                           {"name", member_or_null(p, "name")},
                           {"type", member_or_null(p, "provider_type")},
                           {"enabled", member_or_null(p, "enabled")},
                           {"has_key", key.is_null() ? json(false) : key}});
    }
  }
  return pretty(json{{"providers", providers}}, R"({"providers":[]})");
}

std::string error_text(const json& answer) {
  const json e = member_or_null(answer, "error");
  return e.is_string() ? e.get<std::string>() : std::string("unknown error");
}

std::string provider_add(const LocalApi& api, const json& args) {
  const std::string id = trimmed_text_member(args, "id");
  if (id.empty()) return "Error: id is required for provider_add";
  if (text::trim(call_text_arg(args, "api_key")).empty())
    return "Error: api_key is required for provider_add";
  // "type" names the provider type; "provider_type" is its older spelling.
  const std::string type =
      first_nonempty_text(call_text_arg(args, "type"), call_text_arg(args, "provider_type"));
  return run_provider_add_tool(api, id, call_text_arg(args, "name"), call_text_arg(args, "api_url"),
                               call_text_arg(args, "api_key"), type);
}

std::string provider_remove(const LocalApi& api, const json& args) {
  const std::string id = trimmed_text_member(args, "id");
  if (id.empty()) return "Error: id is required for provider_remove";
  const auto a =
      call_local_api(api, "DELETE", "/api/providers/" + segment(args, "id"), std::nullopt, seconds(20));
  if (a.transport_error) return "Error removing provider " + id + ": " + *a.transport_error;
  if (!a.ok()) return "Error removing provider " + id + ": " + http_error(a, 500);
  const json answer = parsed_or(a.body, json{{"ok", true}});
  if (answer.is_object() && answer.contains("error"))
    return "Error removing provider " + id + ": " + error_text(answer);
  return "provider_remove: removed provider " + id;
}

std::string provider_test(const LocalApi& api, const json& args) {
  const std::string id = trimmed_text_member(args, "id");
  if (id.empty()) return "Error: id is required for provider_test";
  const auto a = call_local_api(api, "POST", "/api/providers/" + segment(args, "id") + "/test", std::nullopt,
                                seconds(60));
  if (a.transport_error) return "provider_test: ok=false id=" + id + " error=" + *a.transport_error;
  if (!a.ok()) return "provider_test: ok=false id=" + id + " " + http_error(a, 500);
  const json answer = parsed_or(a.body, json{{"raw", a.body}});
  const json ok = member_or_null(answer, "ok");
  const json out = {{"id", id},
                    {"ok", ok.is_null() ? json(false) : ok},
                    {"status", member_or_null(answer, "status")},
                    {"model", member_or_null(answer, "model")},
                    {"error", member_or_null(answer, "error")}};
  return pretty(out, "provider_test: id=" + id);
}

std::string provider_models(const LocalApi& api, const json& args) {
  const std::string id = trimmed_text_member(args, "id");
  if (id.empty()) return "Error: id is required for provider_models";
  const std::string query = call_text_arg(args, "query");
  const std::string needle = text::ascii_lower(query);
  const auto a = call_local_api(api, "GET", "/api/providers/" + segment(args, "id") + "/models", std::nullopt,
                                seconds(60));
  if (a.transport_error) return "Error listing provider models for " + id + ": " + *a.transport_error;
  if (!a.ok()) return "Error listing provider models for " + id + ": " + http_error(a, 500);
  const json answer = parsed_or(a.body, json{{"models", json::array()}});
  json models = json::array();
  if (const json list = member_or_null(answer, "models"); list.is_array()) {
    for (const auto& m : list) {
      if (!m.is_string()) continue;
      if (!needle.empty() && text::ascii_lower(m.get<std::string>()).find(needle) == std::string::npos)
        continue;
      models.push_back(m);
    }
  }
  return pretty(json{{"id", id}, {"query", query}, {"models", models}}, R"({"models":[]})");
}

}  // namespace

bool is_model_tool(std::string_view name) {
  for (const char* tool : {"model_list", "model_search", "model_download", "model_switch", "provider_list",
                           "provider_add", "provider_remove", "provider_test", "provider_models"}) {
    if (name == tool) return true;
  }
  return false;
}

Result<std::string> check_external_model_ref(const std::vector<providers::ModelProvider>& known,
                                             std::string_view ref) {
  const std::string_view trimmed = text::trim(ref);
  const size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) return std::string();
  const std::string_view provider = trimmed.substr(0, slash);
  const std::string_view model = trimmed.substr(slash + 1);
  if (text::trim(provider).empty() || text::trim(model).empty())
    return fail("external model refs must be provider/model");
  if (!providers::find_enabled_provider(known, provider)) {
    return fail("provider '" + std::string(provider) +
                "' is not configured/enabled; add it with provider_add first");
  }
  return std::string(provider);
}

std::string run_model_tool(const LocalApi& api, std::string_view tool, const json& args,
                           const std::vector<providers::ModelProvider>& known) {
  if (tool == "model_list") return model_list(api);
  if (tool == "model_search") return model_search(api, args);
  if (tool == "model_download") return model_download(api, args);
  if (tool == "model_switch") return model_switch(api, args, known);
  if (tool == "provider_list") return provider_list(api);
  if (tool == "provider_add") return provider_add(api, args);
  if (tool == "provider_remove") return provider_remove(api, args);
  if (tool == "provider_test") return provider_test(api, args);
  return provider_models(api, args);
}

}  // namespace sivo::operator_
