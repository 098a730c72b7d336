// The provider fallback map (a model spec, a provider id or "default" → ordered model specs) and
// the fallback chain of one spec built from it.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"

namespace sivo::db {
class Database;
}

namespace sivo::providers {

inline constexpr std::string_view kProviderFallbacksSetting = "provider_fallbacks";

using ProviderFallbackMap = std::map<std::string, std::vector<std::string>>;

// An object (key → text or array of texts) or a bare array (the "default" list); anything else
// gives the empty map. Keys are trimmed and lower-cased, entries trimmed; empty lists add no
// entry. The save route and the reader both read a map this way.
ProviderFallbackMap parse_provider_fallback_map(const nlohmann::json& value);

// The map from the `provider_fallbacks` setting when it gives at least one entry, else from the
// `provider_fallbacks` key of the `app_settings` object, else empty. Never fails.
ProviderFallbackMap load_provider_fallbacks(db::Database& db, const RequestContext* ctx);

// The trimmed spec, then the entries for the whole spec, its provider and "default"; only
// candidates holding "/" and not yet in the chain. A spec without "/" gives an empty chain.
std::vector<std::string> build_model_fallback_chain(std::string_view spec, const ProviderFallbackMap& map);

}  // namespace sivo::providers
