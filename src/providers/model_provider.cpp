// Provider records: JSON forms, presets, merging and loading of the stored list.
#include "providers/model_provider.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/ollama_port_list.h"

namespace sivo::providers {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json provider_to_json(const ModelProvider& p) {
  ordered_json out = ordered_json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["api_url"] = p.api_url;
  out["api_key"] = p.api_key;
  out["provider_type"] = p.provider_type;
  out["enabled"] = p.enabled;
  out["models"] = p.models;
  return out;
}

Result<ModelProvider> provider_from_json(const json& value) {
  if (!value.is_object()) return fail("provider entry is not an object");
  ModelProvider p;
  const std::pair<const char*, std::string*> texts[] = {{"id", &p.id},
                                                        {"name", &p.name},
                                                        {"api_url", &p.api_url},
                                                        {"api_key", &p.api_key},
                                                        {"provider_type", &p.provider_type}};
  for (const auto& [key, target] : texts) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string())
      return fail(std::string("provider field missing or not text: ") + key);
    *target = it->get<std::string>();
  }
  auto enabled = value.find("enabled");
  if (enabled == value.end() || !enabled->is_boolean())
    return fail("provider field missing or not boolean: enabled");
  p.enabled = enabled->get<bool>();
  auto models = value.find("models");
  if (models == value.end() || !models->is_array())
    return fail("provider field missing or not a list: models");
  for (const auto& m : *models) {
    if (!m.is_string()) return fail("provider models must be texts");
    p.models.push_back(m.get<std::string>());
  }
  return p;
}

Result<std::vector<ModelProvider>> parse_provider_list(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_array()) return fail("provider list is not an array");
  std::vector<ModelProvider> out;
  for (const auto& entry : *parsed) {
    auto p = provider_from_json(entry);
    if (!p) return fail(p.error().message);
    out.push_back(std::move(*p));
  }
  return out;
}

std::string dump_provider_list(const std::vector<ModelProvider>& providers) {
  ordered_json arr = ordered_json::array();
  for (const auto& p : providers) arr.push_back(provider_to_json(p));
  return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_local_engine_kind(std::string_view word) {
  return word == "llama-server" || word == "ollama" || word == "vllm" || word == "sglang";
}

bool is_supported_provider_type(std::string_view t) {
  return t == kOpenAiCompat || t == kAnthropic || t == kGoogle || t == kOllama;
}

std::optional<uint16_t> ollama_port_override(const Env& env) {
  const std::optional<uint64_t> port = env::whole_number(env, "SIVO_OLLAMA_PORT");
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::vector<ModelProvider> provider_presets(uint16_t main_lane_port, std::optional<uint16_t> ollama_port) {
  const std::vector<std::string> long_context = {"Qwen/Qwen3.6-35B-A3B", "Qwen/Qwen2.5-7B-Instruct-1M"};
  return {
      {"llama-server",
       "llama-server (Local)",
       "http://127.0.0.1:" + std::to_string(main_lane_port),
       "",
       std::string(kOpenAiCompat),
       true,
       {}},
      {"ollama",
       "Ollama (Local)",
       "http://127.0.0.1:" + std::to_string(ollama_port.value_or(lanes::kOllamaDefaultPort)),
       "",
       std::string(kOllama),
       true,
       {}},
      {"vllm", "vLLM Long Context (Local)", "http://127.0.0.1:18180/v1", "", std::string(kOpenAiCompat),
       false, long_context},
      {"sglang", "SGLang Long Context (Local)", "http://127.0.0.1:18181/v1", "", std::string(kOpenAiCompat),
       false, long_context},
  };
}

void merge_provider_preset(std::vector<ModelProvider>& providers, const ModelProvider& preset,
                           bool ollama_port_overridden) {
  for (auto& p : providers) {
    if (p.id != preset.id) continue;
    if (text::trim(p.name).empty()) p.name = preset.name;
    if (text::trim(p.api_url).empty() || (p.id == "ollama" && ollama_port_overridden))
      p.api_url = preset.api_url;
    if (text::trim(p.provider_type).empty()) p.provider_type = preset.provider_type;
    if (p.models.empty()) p.models = preset.models;
    return;
  }
  providers.push_back(preset);
}

std::vector<ModelProvider> merge_model_providers(const std::optional<std::string>& stored,
                                                 uint16_t main_lane_port,
                                                 std::optional<uint16_t> ollama_port) {
  auto presets = provider_presets(main_lane_port, ollama_port);
  std::vector<ModelProvider> list;
  if (!stored) {
    list = {presets[0], presets[1]};
  } else if (auto parsed = parse_provider_list(*stored)) {
    list = std::move(*parsed);
  }
  for (const auto& preset : presets) merge_provider_preset(list, preset, ollama_port.has_value());
  return list;
}

std::vector<ModelProvider> load_model_providers(db::Database& db, const RequestContext* ctx, const Env& env,
                                                uint16_t main_lane_port) {
  auto stored = db::get_setting(db, ctx, kOwnerAccountId, kModelProvidersSetting);
  auto list = merge_model_providers(stored, main_lane_port, ollama_port_override(env));
  for (auto& p : list) p.account_id = current_account_id(ctx);
  return list;
}

std::optional<ModelProvider> find_enabled_provider(const std::vector<ModelProvider>& providers,
                                                   std::string_view id) {
  for (const auto& p : providers) {
    if (p.id == id && p.enabled) return p;
  }
  return std::nullopt;
}

std::string split_provider_model_ref(std::string_view spec, const std::vector<ModelProvider>& providers) {
  return expand_short_model_ref(
      spec, [&](std::string_view id) { return find_enabled_provider(providers, id).has_value(); });
}

std::string operator_model_unavailable_message(std::string_view model, std::string_view detail) {
  model = text::trim(model);
  detail = text::trim(detail);
  std::string subject = model.empty() ? std::string("The configured Operator model")
                                      : fmt::format("The configured model `{}`", model);
  if (detail.empty()) {
    return fmt::format(
        "{} isn't working right now. Open Models: dashboard.html?tab=models or Agents: "
        "dashboard.html?tab=agents to repair it.",
        subject);
  }
  return fmt::format(
      "{} isn't working right now. {} Open Models: dashboard.html?tab=models or Agents: "
      "dashboard.html?tab=agents to repair it.",
      subject, detail);
}

}  // namespace sivo::providers
