// Provider storage as the registry routes use it: the built-in cloud provider table, the saving
// rules for one record, the key mask shown instead of a key, and writing the whole list with
// every API key sealed (see provider_key_vault.h).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/public_fetch.h"
#include "core/request_context.h"
#include "core/result.h"
#include "providers/model_provider.h"
#include "providers/provider_key_vault.h"

namespace sivo::db {
class Database;
}

namespace sivo::providers {

// The record of a built-in cloud provider ("openai", "anthropic", "glm", "google", "huggingface",
// "openrouter") with an empty key and enabled; nothing for any other id.
std::optional<ModelProvider> cloud_provider_preset(std::string_view id);
// The OpenRouter record for a key; enabled exactly when the key is not empty.
ModelProvider openrouter_provider_preset(std::string api_key);

// Keys shorter than this (in characters) are masked whole.
inline constexpr size_t kMinKeyCharsToShowEnds = 16;
// "" for no key, "****" for a key under 16 characters, else its first and last four bytes (cut
// at character boundaries) around "****".
std::string mask_api_key(std::string_view api_key);

// The members of a save request, read leniently (see `read_provider_save_request`).
struct ProviderSaveRequest {
  std::string id;
  std::string name;
  std::string api_url;
  std::string api_key;
  std::string provider_type;
  bool enabled = true;
  std::vector<std::string> models;
};
ProviderSaveRequest read_provider_save_request(const nlohmann::json& body);

// The record a save stores for the request: a cloud preset, a local runtime preset or a custom
// record. Its api_key is the request's key in clear (empty for the local runtimes).
ModelProvider build_saved_provider(const ProviderSaveRequest& request, uint16_t main_lane_port);

// What another account is told of a provider address the outbound screen refuses: no reason
// that would map this machine's network.
inline constexpr std::string_view kProviderUnreachable = "could not connect";

// Why the record may not be saved, or nothing when it may. The owner may name any address (a local
// engine on loopback or the private network is a real use); an enabled record of any other
// account must name an outside address, without a fragment, that passes the outbound screen (`policy`, the
// system resolver when it names none), a refused one told only `kProviderUnreachable`. A name that does not
// resolve yet is no refusal: every call is screened again after its own lookup.

std::optional<std::string> provider_address_refusal(const ModelProvider& record,
                                                    const OutboundPolicy& policy = {});

// Replaces the first entry with the record's id (keeping the stored key when the record brings
// none) or appends the record.
void upsert_provider(std::vector<ModelProvider>& providers, ModelProvider record);

// The stored list merged with the presets, keys left in their stored (sealed) form.
std::vector<ModelProvider> load_stored_providers(db::Database& db, const RequestContext* ctx, const Env& env,
                                                 uint16_t main_lane_port);

// Writes the whole list under `model_providers` of the current account. Every key not yet sealed
// is sealed first; without a vault such a key makes the write fail and nothing is written.
Status save_model_providers(db::Database& db, const RequestContext* ctx, std::vector<ModelProvider> providers,
                            const ProviderKeyVault* vault);

}  // namespace sivo::providers
