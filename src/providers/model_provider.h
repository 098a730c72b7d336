// ModelProvider: the record of one model server reachable through the provider layer, its JSON
// form (the stored `model_providers` list), the built-in presets of the local engines and the
// loading of the stored list merged with those presets.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::db {
class Database;
}

namespace sivo::providers {

// The settings key holding the stored provider list (a JSON array of records).
inline constexpr std::string_view kModelProvidersSetting = "model_providers";

// The provider kinds the call runner accepts.
inline constexpr std::string_view kOpenAiCompat = "openai-compat";
inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kOllama = "ollama";

struct ModelProvider {
  std::string id;
  std::string name;
  std::string api_url;
  std::string api_key;  // secret: never logged, masked by every answer that shows a record
  std::string provider_type;
  bool enabled = false;
  std::vector<std::string> models;
  // The account whose list holds the record (not stored: the list is the account's). Only the
  // owner's records may point into the machine or its private network (a local engine).
  int64_t account_id = kOwnerAccountId;

  bool operator==(const ModelProvider&) const = default;
};

// True when the record's calls may go to outside addresses only, through the outbound screen
// (core/public_fetch.h): every record of an account other than the owner's.
inline bool outside_addresses_only(const ModelProvider& provider) {
  return provider.account_id != kOwnerAccountId;
}

// The record as JSON, members in the record's order (id, name, api_url, api_key, provider_type,
// enabled, models).
nlohmann::ordered_json provider_to_json(const ModelProvider& provider);
// Reads one record: all seven members are required with their types; other members are ignored.
Result<ModelProvider> provider_from_json(const nlohmann::json& value);
// A stored list: a JSON array whose every entry reads as a record. One bad entry fails the list.
Result<std::vector<ModelProvider>> parse_provider_list(std::string_view json_text);
// The list as compact JSON text, each record in its order.
std::string dump_provider_list(const std::vector<ModelProvider>& providers);

// True for "llama-server", "ollama", "vllm" and "sglang" (the ids of the presets).
bool is_local_engine_kind(std::string_view word);
// True for the four kinds the call runner accepts.
bool is_supported_provider_type(std::string_view provider_type);

// SIVO_OLLAMA_PORT: a trimmed 16-bit port; unset, 0 or unparsable gives none.
std::optional<uint16_t> ollama_port_override(const Env& env);

// The four presets in their order: llama-server (on `main_lane_port`), ollama (the override
// port, else 11434), vllm, sglang.
std::vector<ModelProvider> provider_presets(uint16_t main_lane_port, std::optional<uint16_t> ollama_port);

// Fills the gaps of the first entry with the preset's id, or appends the preset. `enabled` and
// `api_key` of a stored entry are never changed; the ollama entry's api_url follows the override
// port while one is set.
void merge_provider_preset(std::vector<ModelProvider>& providers, const ModelProvider& preset,
                           bool ollama_port_overridden);

// The stored list (or nothing) merged with the presets. `stored` is the raw settings value.
// Without a stored value the list starts from the llama-server and Ollama presets; a stored value
// that does not read in full is ignored as a whole.
std::vector<ModelProvider> merge_model_providers(const std::optional<std::string>& stored,
                                                 uint16_t main_lane_port,
                                                 std::optional<uint16_t> ollama_port);

// Reads the current account's `model_providers` and merges the presets (the llama-server preset on
// the node's `main_lane_port`); every record carries the current account. Never fails; nothing is cached or
// written back. Keys stay as stored (sealed at rest): a call opens its provider's key with `usable_api_key`
// (provider_key_vault.h) as it builds the request.
std::vector<ModelProvider> load_model_providers(db::Database& db, const RequestContext* ctx, const Env& env,
                                                uint16_t main_lane_port);

// The first record with exactly this id that is enabled, or none.
std::optional<ModelProvider> find_enabled_provider(const std::vector<ModelProvider>& providers,
                                                   std::string_view id);

// "provider:model" becomes "provider/model" when the left half names an enabled provider;
// every other spec comes back trimmed.
std::string split_provider_model_ref(std::string_view spec, const std::vector<ModelProvider>& providers);

// "The configured model `m` isn't working right now. <detail> Open Models: ... to repair it."
std::string operator_model_unavailable_message(std::string_view model, std::string_view detail);

}  // namespace sivo::providers
