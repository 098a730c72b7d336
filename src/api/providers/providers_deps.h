// What the providers route family uses of its node: the database, the main lane's port (the local
// provider's address), the shared HTTP client (model listings), the token checks' keys, the key
// vault of the node's data folder, the test route's provider call and the blocking pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http_client.h"
#include "core/result.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "providers/model_provider.h"
#include "providers/provider_key_vault.h"
#include "server/auth/token_checks.h"
#include "server/oauth_sign_ins.h"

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
    const sivo::providers::ModelProvider& provider, const std::string& model)>;

struct ProvidersDeps {
  db::Database* database;
  const uint16_t& main_lane_port;  // the node's main lane port (where the llama-server preset points)
  const std::shared_ptr<HttpClient>& http_client;
  server::auth::TokenKeys keys;
  std::function<Result<sivo::providers::ProviderKeyVault>()> open_vault;
  ProviderTestCall test_call;  // serves POST /api/providers/{id}/test
  // The OpenRouter sign-in: the port the callback comes back to and the pending sign-ins, one
  // record for the node's routes.
  const uint16_t* server_port = nullptr;
  std::shared_ptr<server::OAuthSignIns> sign_ins;
  // Where an inline route (one that waits on the network) reads the store first; empty: inline.
  const std::atomic<http::BlockingPool*>* blocking_pool = nullptr;
};

}  // namespace sivo::api::providers
