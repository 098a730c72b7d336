// GET and POST /api/providers/fallbacks: show and replace the device-wide provider fallback map
// (model spec, provider id or "default" -> ordered model references).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "api/providers/providers_deps.h"
#include "providers/provider_fallbacks.h"
#include "server/route_table.h"

namespace sivo::api::providers {

// A map from an object (keys trimmed and lower-cased, values a reference or a list of them) or
// an array (the "default" list); nothing for any other JSON value.
std::optional<sivo::providers::ProviderFallbackMap> parse_fallback_map(const nlohmann::json& body);

server::RouteTable provider_fallback_routes(const std::shared_ptr<const ProvidersDeps>& deps);

}  // namespace sivo::api::providers
