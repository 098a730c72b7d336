// Provider storage rules for the registry routes.
#include "providers/provider_registry.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/ollama_port_list.h"
#include "providers/msg_sanitize.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

struct CloudRow {
  std::string_view id;
  std::string_view name;
  std::string_view api_url;
  std::string_view provider_type;
  std::vector<std::string> models;
};

const std::vector<CloudRow>& cloud_rows() {
  static const std::vector<CloudRow> kRows = {
      {"openai",
       "OpenAI",
       "https://api.openai.com/v1",
       kOpenAiCompat,
       {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-3.5-turbo"}},
      {"anthropic",
       "Anthropic",
       "https://api.anthropic.com/v1",
       kAnthropic,
       {"claude-opus-4-6", "claude-sonnet-4-6", "claude-haiku-4-5-20251001"}},
      {"glm", "GLM (Z.ai)", "https://api.z.ai/api/anthropic/v1", kAnthropic, {"glm-5.3", "glm-5.2"}},
      {"google",
       "Google AI",
       "https://generativelanguage.googleapis.com/v1beta",
       kGoogle,
       {"gemini-2.5-flash", "gemini-2.5-pro"}},
      {"huggingface", "HuggingFace", "https://router.huggingface.co/v1", kOpenAiCompat, {}},
  };
  return kRows;
}

constexpr std::string_view kOpenRouterUrl = "https://openrouter.ai/api/v1";

}  // namespace

ModelProvider openrouter_provider_preset(std::string api_key) {
  const bool enabled = !api_key.empty();
  return ModelProvider{"openrouter",
                       "OpenRouter",
                       std::string(kOpenRouterUrl),
                       std::move(api_key),
                       std::string(kOpenAiCompat),
                       enabled,
                       {}};
}

std::optional<ModelProvider> cloud_provider_preset(std::string_view id) {
  if (id == "openrouter") {
    ModelProvider p = openrouter_provider_preset("");
    p.enabled = true;
    return p;
  }
  for (const auto& row : cloud_rows()) {
    if (row.id == id) {
      return ModelProvider{std::string(row.id),
                           std::string(row.name),
                           std::string(row.api_url),
                           "",
                           std::string(row.provider_type),
                           true,
                           row.models};
    }
  }
  return std::nullopt;
}

std::string mask_api_key(std::string_view api_key) {
  if (api_key.empty()) return "";
  // A short key shows nothing of itself: eight shown characters of a nine-character key leave one
  // to guess.
  if (text::char_count(api_key) < kMinKeyCharsToShowEnds) return "****";
  // Cut at character boundaries so a key holding multi-byte characters still lists.
  const size_t head = floor_char_boundary(api_key, 4);
  const size_t tail = ceil_char_boundary(api_key, api_key.size() - 4);
  return std::string(api_key.substr(0, head)) + "****" + std::string(api_key.substr(tail));
}

ProviderSaveRequest read_provider_save_request(const json& body) {
  ProviderSaveRequest r;
  if (!body.is_object()) return r;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  r.id = text("id").value_or("");
  r.name = text("name").value_or(r.id);
  r.api_url = text("api_url").value_or("");
  r.api_key = text("api_key").value_or("");
  r.provider_type = text("provider_type").value_or(std::string(kOpenAiCompat));
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) r.enabled = it->get<bool>();
  if (auto it = body.find("models"); it != body.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_string()) r.models.push_back(m.get<std::string>());
    }
  }
  return r;
}

ModelProvider build_saved_provider(const ProviderSaveRequest& request, uint16_t main_lane_port) {
  if (auto cloud = cloud_provider_preset(request.id)) {
    ModelProvider p = std::move(*cloud);
    p.api_key = request.api_key;
    if (!request.api_url.empty()) p.api_url = request.api_url;
    if (!request.models.empty()) p.models = request.models;
    p.enabled = request.enabled;
    return p;
  }
  if (is_local_engine_kind(request.id)) {
    for (auto& preset : provider_presets(main_lane_port, lanes::kOllamaDefaultPort)) {
      if (preset.id != request.id) continue;
      if (!request.api_url.empty()) preset.api_url = request.api_url;
      const bool takes_models = request.id == "vllm" || request.id == "sglang";
      if (takes_models && !request.models.empty()) preset.models = request.models;
      preset.enabled = request.enabled;
      return preset;
    }
  }
  return ModelProvider{request.id,      request.name,          request.api_url,
                       request.api_key, request.provider_type, request.enabled,
                       request.models};
}

std::optional<std::string> provider_address_refusal(const ModelProvider& record,
                                                    const OutboundPolicy& policy) {
  if (!outside_addresses_only(record) || !record.enabled) return std::nullopt;
  const auto url = text::trim(record.api_url);
  if (url.empty()) return std::nullopt;
  // Paths are appended to the base, so a fragment would swallow them and leave the reader of the
  // address a host that is not the one called.
  if (url.find('#') != std::string_view::npos) return "a provider address carries no fragment";
  auto screened = validate_public_http_url(url, policy);
  if (screened || is_unresolved_host_refusal(screened.error())) return std::nullopt;
  // Which addresses are this machine's own or its network's is not another account's to learn.
  return std::string(kProviderUnreachable);
}

void upsert_provider(std::vector<ModelProvider>& providers, ModelProvider record) {
  for (auto& existing : providers) {
    if (existing.id != record.id) continue;
    if (record.api_key.empty() && !existing.api_key.empty()) record.api_key = existing.api_key;
    existing = std::move(record);
    return;
  }
  providers.push_back(std::move(record));
}

std::vector<ModelProvider> load_stored_providers(db::Database& db, const RequestContext* ctx, const Env& env,
                                                 uint16_t main_lane_port) {
  return load_model_providers(db, ctx, env, main_lane_port);
}

Status save_model_providers(db::Database& db, const RequestContext* ctx, std::vector<ModelProvider> providers,
                            const ProviderKeyVault* vault) {
  for (auto& p : providers) {
    if (p.api_key.empty() || ProviderKeyVault::is_sealed(p.api_key)) continue;
    if (!vault) return fail("API keys cannot be stored: the provider key file is not available");
    auto sealed = vault->seal(p.api_key);
    if (!sealed) return std::unexpected(sealed.error());
    p.api_key = std::move(*sealed);
  }
  return db::upsert_setting(db, ctx, kOwnerAccountId, kModelProvidersSetting, dump_provider_list(providers));
}

}  // namespace sivo::providers
