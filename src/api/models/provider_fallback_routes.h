// GET and POST /api/providers/fallbacks: show and replace the device-wide provider fallback map
// (model spec, provider id or "default" -> ordered model references).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "providers/provider_fallbacks.h"
#include "server/router.h"

namespace sivo::api::models {

// A map from an object (keys trimmed and lower-cased, values a reference or a list of them) or
// an array (the "default" list); nothing for any other JSON value.
std::optional<providers::ProviderFallbackMap> parse_fallback_map(const nlohmann::json& body);

void register_provider_fallback_routes(server::Router& router);

}  // namespace sivo::api::models
