// The provider registry routes: GET/POST /api/providers (list with masked keys, save) and
// DELETE /api/providers/{id}; the per-provider routes POST /api/providers/{id}/test and
// GET /api/providers/{id}/models. Every answer is 200 with a JSON body, refusals included. API
// keys are sealed at rest (providers/provider_key_vault.h) and never leave in an answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/providers/providers_deps.h"
#include "core/result.h"
#include "http/message.h"
#include "providers/model_provider.h"
#include "server/route_table.h"

namespace sivo::api::providers {

// Seam until the provider layer's call code is wired in: every test answers its error text.
ProviderTestCall provider_test_call_seam();

// The five routes.
server::RouteTable provider_routes(const std::shared_ptr<const ProvidersDeps>& deps);

}  // namespace sivo::api::providers
