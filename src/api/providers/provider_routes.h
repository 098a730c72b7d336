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

#include "core/result.h"
#include "http/message.h"
#include "providers/model_provider.h"
#include "server/route_table.h"

namespace sivo::api::providers {

// What the test route gets back from its one provider call: the HTTP status and the JSON body
// read from the answer (or the reader's error text), and the reply text for the provider's kind.
struct ProviderTestReply {
  int status = 0;
  Result<nlohmann::json> body = fail("no body");
  std::string reply_text;
};

// One non-streamed chat call to `provider` with `model` and the single test message. The provider
// call code of the provider layer plugs in here; the call's error text is passed through as is.
using ProviderTestCall = std::function<boost::asio::awaitable<Result<ProviderTestReply>>(
    server::AppState& state, const sivo::providers::ModelProvider& provider, const std::string& model)>;

// Seam until the provider layer's call code is wired in: every test answers its error text.
ProviderTestCall provider_test_call_seam();

// The five routes. `test_call` serves POST /api/providers/{id}/test.
server::RouteTable provider_routes(ProviderTestCall test_call);

}  // namespace sivo::api::providers
