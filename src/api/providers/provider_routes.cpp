// Provider registry, test and model-listing routes.
#include "api/providers/provider_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_access.h"
#include "api/common/route_deps.h"
#include "api/providers/openrouter_sign_in.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/database.h"
#include "http/async_fetch.h"
#include "http/public_fetch_awaitable.h"
#include "providers/provider_key_vault.h"
#include "providers/provider_model_list.h"
#include "providers/provider_registry.h"
#include "server/blocking_work.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sivo::providers::ModelProvider;
using sivo::providers::ProviderKeyVault;

constexpr std::chrono::seconds kListingTimeout{10};

using sivo::api::common::json_answer;
http::Response error_json(std::string_view message) { return json_answer(json{{"error", message}}); }

Result<ProviderKeyVault> open_vault(const ProvidersDeps& deps) { return deps.open_vault(); }

// The key as the listing shows it. A sealed key that does not open is shown fully masked.
std::string displayed_key(const ModelProvider& p, const Result<ProviderKeyVault>& vault) {
  if (p.api_key.empty()) return "";
  if (!ProviderKeyVault::is_sealed(p.api_key)) return sivo::providers::mask_api_key(p.api_key);
  auto clear = vault ? vault->unseal(p.api_key) : Result<std::string>(std::unexpected(vault.error()));
  if (!clear) {
    log::err(fmt::format("[Provider] stored API key of provider {} could not be opened: {}",
                         text::quoted_escaped(p.id), clear.error().message));
    return "****";
  }
  return sivo::providers::mask_api_key(*clear);
}

asio::awaitable<http::Response> list_providers(http::Request& request, const ProvidersDeps& deps) {
  const auto list = sivo::providers::load_stored_providers(*deps.database, &request.context,
                                                           ProcessEnv::instance(), deps.main_lane_port);
  const auto vault = open_vault(deps);
  json out = json::array();
  for (const auto& p : list) {
    out.push_back(json{{"id", p.id},
                       {"name", p.name},
                       {"api_url", p.api_url},
                       {"api_key_display", displayed_key(p, vault)},
                       {"has_api_key", !p.api_key.empty()},
                       {"provider_type", p.provider_type},
                       {"enabled", p.enabled},
                       {"is_core", sivo::providers::is_local_engine_kind(p.id)},
                       {"is_long_context_acceleration", p.id == "vllm" || p.id == "sglang"},
                       {"models", p.models}});
  }
  co_return json_answer(out);
}

asio::awaitable<http::Response> save_provider(http::Request& request, const ProvidersDeps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const auto save = sivo::providers::read_provider_save_request(std::get<json>(body));
  if (save.id.empty()) co_return error_json("id is required");

  auto list = sivo::providers::load_stored_providers(*deps.database, &request.context, ProcessEnv::instance(),
                                                     deps.main_lane_port);
  ModelProvider record = sivo::providers::build_saved_provider(save, deps.main_lane_port);
  record.account_id = current_account_id(&request.context);
  if (auto refusal = sivo::providers::provider_address_refusal(record)) {
    const std::string shown = *refusal == sivo::providers::kProviderUnreachable
                                  ? *refusal
                                  : "provider address refused: " + *refusal;
    co_return http::Response::json(400, dump_json(json{{"error", shown}}));
  }
  const auto vault = open_vault(deps);
  if (!record.api_key.empty()) {
    // A key is only ever stored sealed; without the key file the save is refused, not downgraded.
    if (!vault) {
      log::err("[Provider] API key not saved: " + vault.error().message);
      co_return error_json("API key could not be stored securely: " + vault.error().message);
    }
    auto sealed = vault->seal(record.api_key);
    if (!sealed) co_return error_json("API key could not be stored securely: " + sealed.error().message);
    record.api_key = std::move(*sealed);
  }
  sivo::providers::upsert_provider(list, std::move(record));
  // A failed write leaves the old list in place; the answer does not report it.
  if (auto saved = sivo::providers::save_model_providers(*deps.database, &request.context, std::move(list),
                                                         vault ? &*vault : nullptr);
      !saved) {
    log::err("[Provider] saving the provider list failed: " + saved.error().message);
  }
  co_return json_answer(json{{"id", save.id}, {"ok", true}});
}

asio::awaitable<http::Response> delete_provider(http::Request& request, const ProvidersDeps& deps) {
  const std::string id(request.param("id").value_or(""));
  if (sivo::providers::is_local_engine_kind(id)) {
    co_return error_json("Built-in local runtimes can be disabled, but not removed.");
  }
  auto list = sivo::providers::load_stored_providers(*deps.database, &request.context, ProcessEnv::instance(),
                                                     deps.main_lane_port);
  const size_t before = list.size();
  std::erase_if(list, [&](const ModelProvider& p) { return p.id == id; });
  if (list.size() == before) co_return error_json("provider not found");
  const auto vault = open_vault(deps);
  if (auto saved = sivo::providers::save_model_providers(*deps.database, &request.context, std::move(list),
                                                         vault ? &*vault : nullptr);
      !saved) {
    log::err("[Provider] saving the provider list failed: " + saved.error().message);
  }
  co_return json_answer(json{{"id", id}, {"ok", true}});
}

// The enabled record of the path's id with its key as stored; whatever calls the provider opens
// the key with `usable_api_key`.
std::optional<ModelProvider> find_provider_with_key(http::Request& request, const ProvidersDeps& deps) {
  const auto list = sivo::providers::load_model_providers(*deps.database, &request.context,
                                                          ProcessEnv::instance(), deps.main_lane_port);
  return sivo::providers::find_enabled_provider(list, request.param("id").value_or(""));
}

asio::awaitable<http::Response> test_provider(http::Request& request, const ProvidersDeps& deps) {
  const auto provider = find_provider_with_key(request, deps);
  if (!provider) co_return error_json("provider not found or disabled");
  std::string model;
  if (!provider->models.empty()) {
    model = provider->models.front();
  } else {
    model =
        provider->provider_type == sivo::providers::kOllama ? std::string(kDefaultLocalModel) : "gpt-4o-mini";
  }
  auto reply = co_await deps.test_call(*provider, model);
  if (!reply) co_return json_answer(json{{"error", reply.error().message}, {"ok", false}});
  if (!reply->body) {
    co_return json_answer(json{
        {"error", "Parse error: " + reply->body.error().message}, {"ok", false}, {"status", reply->status}});
  }
  const std::string response = reply->reply_text.empty() ? dump_json(*reply->body) : reply->reply_text;
  co_return json_answer(
      json{{"model", model}, {"ok", reply->status < 400}, {"response", response}, {"status", reply->status}});
}

HttpRequest listing_request(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.connect_timeout = kListingTimeout;
  r.total_timeout = kListingTimeout;
  return r;
}

// The listing request of the other kinds (`fetch_listed_model_ids`): the base without trailing
// "/", the key in the three headers those providers read; nothing for an empty base.
std::optional<HttpRequest> generic_listing_request(std::string_view api_url, const std::string& api_key) {
  std::string base(api_url);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return std::nullopt;
  HttpRequest r = listing_request(base + "/models");
  if (!api_key.empty()) {
    r.headers = {
        {"Authorization", "Bearer " + api_key}, {"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}};
  }
  return r;
}

// Any failure of the generic listing gives an empty list.
std::vector<std::string> generic_listed_ids(const std::expected<HttpResponse, HttpError>& answer) {
  if (!answer || answer->head.status < 200 || answer->head.status > 299) return {};
  auto parsed = parse_json(answer->body);
  if (!parsed) return {};
  return sivo::providers::read_listed_model_ids(*parsed);
}

// The request of the Ollama, OpenAI-compatible and Google kinds, whose failures are reported.
HttpRequest kind_listing_request(const ModelProvider& provider, const std::string& api_key) {
  if (provider.provider_type == sivo::providers::kOllama)
    return listing_request(provider.api_url + "/api/tags");
  HttpRequest r = listing_request(provider.api_url + "/models");
  if (provider.provider_type == sivo::providers::kOpenAiCompat) {
    if (!api_key.empty()) r.headers = {{"Authorization", "Bearer " + api_key}};
  } else {
    // The key travels in a header, not in the query, so it never ends up in a URL in a log or error text.
    r.headers = {{"x-goog-api-key", api_key}};
  }
  return r;
}

// The enabled provider of the request's id and its usable key (the error text when the key does
// not open), read from the store and the vault.
struct ProviderWithKey {
  std::optional<ModelProvider> provider;
  Result<std::string> api_key = fail("no provider");
};

ProviderWithKey read_provider_with_key(http::Request& request, const ProvidersDeps& deps) {
  ProviderWithKey out;
  out.provider = find_provider_with_key(request, deps);
  if (out.provider) out.api_key = sivo::providers::usable_api_key(*out.provider, open_vault(deps));
  return out;
}

// The route waits on the provider's answer, so it runs inline; its store and vault reads go to
// the blocking pool first.
asio::awaitable<http::Response> list_provider_models(http::Request& request, const ProvidersDeps& deps) {
  auto read = [&request, &deps] { return read_provider_with_key(request, deps); };
  ProviderWithKey found;
  if (deps.blocking_pool) {
    auto blocking = server::run_blocking_work(*deps.blocking_pool, read);
    found = co_await std::move(blocking);
  } else {
    found = read();
  }
  const auto& provider = found.provider;
  if (!provider) co_return error_json("provider not found or disabled");
  const std::string& type = provider->provider_type;
  const bool reports_errors = type == sivo::providers::kOllama || type == sivo::providers::kOpenAiCompat ||
                              type == sivo::providers::kGoogle;
  // A key that cannot be opened is reported, never sent in its sealed form.
  const auto& api_key = found.api_key;
  if (!api_key) co_return json_answer(json{{"error", api_key.error().message}, {"models", provider->models}});

  std::optional<HttpRequest> outbound = reports_errors ? kind_listing_request(*provider, *api_key)
                                                       : generic_listing_request(provider->api_url, *api_key);
  std::expected<HttpResponse, HttpError> answer =
      std::unexpected(HttpError{HttpErrorKind::bad_url, "empty base URL"});
  if (outbound && sivo::providers::outside_addresses_only(*provider)) {
    // Another account's provider is an outside address: screened after its lookup, pinned, and
    // not followed into the machine by a redirect.
    PublicFetchRequest screened{.url = std::move(outbound->url),
                                .headers = std::move(outbound->headers),
                                .total_timeout = kListingTimeout,
                                .connect_timeout = kListingTimeout,
                                .max_redirects = 0};
    auto fetched = co_await http::fetch_public_url_awaitable(
        *deps.http_client, deps.blocking_pool ? deps.blocking_pool->load() : nullptr, std::move(screened),
        {});
    if (fetched) {
      answer = std::move(fetched->response);
    } else {
      // The screen's reason would tell the account which addresses are this machine's.
      if (fetched.error().kind == HttpErrorKind::blocked)
        fetched.error().message = std::string(sivo::providers::kProviderUnreachable);
      answer = std::unexpected(std::move(fetched.error()));
    }
  } else if (outbound) {
    answer = co_await http::fetch_awaitable(*deps.http_client, std::move(*outbound));
  }

  if (!reports_errors) {
    co_return json_answer(
        json{{"models", sivo::providers::merge_model_ids(generic_listed_ids(answer), provider->models)}});
  }
  if (!answer) co_return json_answer(json{{"error", answer.error().message}, {"models", provider->models}});
  auto parsed = parse_json(answer->body);
  if (!parsed) {
    co_return json_answer(
        json{{"error", "the answer is not JSON: " + parsed.error().message}, {"models", provider->models}});
  }
  std::vector<std::string> models;
  if (type == sivo::providers::kOllama) {
    models = sivo::providers::read_ollama_tag_names(*parsed);
  } else if (type == sivo::providers::kOpenAiCompat) {
    models =
        sivo::providers::merge_model_ids(sivo::providers::read_openai_model_ids(*parsed), provider->models);
  } else {
    models =
        sivo::providers::merge_model_ids(sivo::providers::read_google_model_ids(*parsed), provider->models);
  }
  co_return json_answer(json{{"models", models}});
}

}  // namespace

ProviderTestCall provider_test_call_seam() {
  return [](const ModelProvider&, const std::string&) -> asio::awaitable<Result<ProviderTestReply>> {
    co_return fail("provider calls are not available in this build");
  };
}

server::RouteTable provider_routes(const std::shared_ptr<const ProvidersDeps>& deps) {
  // The list, save, delete and test rows run on the blocking pool: their SQLite reads and writes,
  // and the test's blocking call on the pool thread the row already holds. The model listing
  // awaits the network on the awaitable client and stays inline, so it holds no pool thread.
  constexpr auto kBlocking = server::RouteRuns::blocking;
  return {
      {.method = "GET",
       .path = "/api/providers",
       .handler = common::with_deps(deps, list_providers),
       .runs = kBlocking},
      {.method = "POST",
       .path = "/api/providers",
       .handler = common::with_deps(deps, save_provider),
       .runs = kBlocking},
      {.method = "DELETE",
       .path = "/api/providers/{id}",
       .handler = common::with_deps(deps, delete_provider),
       .runs = kBlocking},
      // The call goes to whatever address the record names and its answer is shown: the owner's alone.
      {.method = "POST",
       .path = "/api/providers/{id}/test",
       .handler = common::with_deps(deps, test_provider),
       .runs = kBlocking,
       .access = server::RouteAccess::owner},
      {.method = "GET",
       .path = "/api/providers/{id}/models",
       .handler = common::with_deps(deps, list_provider_models)},
      // The key it brings is the account's provider key: the owner's to start.
      {.method = "GET",
       .path = "/api/providers/openrouter/oauth/start",
       .handler = common::with_deps(deps, start_openrouter_sign_in),
       .runs = kBlocking,
       .access = server::RouteAccess::owner},
      // Opened by a browser coming back from OpenRouter: the sign-in's nonce admits it.
      {.method = "GET",
       .path = "/api/providers/openrouter/oauth/callback",
       .handler = common::with_deps(deps, finish_openrouter_sign_in),
       .runs = kBlocking,
       .access = server::RouteAccess::public_},
  };
}

}  // namespace sivo::api::providers
