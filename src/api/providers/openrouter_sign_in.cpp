#include "api/providers/openrouter_sign_in.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/common/route_access.h"
#include "core/env_table.h"
#include "core/html_text.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/async_fetch.h"
#include "http/percent_decode.h"
#include "http/query_params.h"
#include "providers/provider_registry.h"
#include "server/auth/crypto_kit.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kVerifierKey = "openrouter_oauth_verifier";
constexpr std::string_view kCallbackPath = "/api/providers/openrouter/oauth/callback";

http::Response html_page(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

http::Response short_page(int status, std::string_view text) {
  return html_page(
      status,
      fmt::format("<!doctype html><meta charset=\"utf-8\"><title>OpenRouter OAuth</title><p>{}</p>", text));
}

constexpr std::string_view kPageStyle =
    "font-family:system-ui,-apple-system,Segoe UI,sans-serif;padding:32px;color:#111";

http::Response failure_page(std::string_view message) {
  return html_page(502,
                   fmt::format("<!doctype html><meta charset=\"utf-8\"><title>OpenRouter OAuth failed</title>"
                               "<body style=\"{}\"><h2>OpenRouter connection failed</h2><p>{}</p></body>",
                               kPageStyle, html::escape_html_attribute(message)));
}

http::Response success_page() {
  return html_page(
      200, fmt::format("<!doctype html><meta charset=\"utf-8\"><title>OpenRouter connected</title>"
                       "<body style=\"{}\"><h2>\u2705 Connected to OpenRouter</h2><p>You can close this "
                       "window.</p><script>setTimeout(function(){{window.close();}},1200);</script>"
                       "</body>",
                       kPageStyle));
}

// The key from the exchange's answer, or the failure page's message.
std::expected<std::string, std::string> read_exchange(const std::expected<HttpResponse, HttpError>& got) {
  if (!got) return std::unexpected("OpenRouter key exchange request failed: " + got.error().message);
  const int status = got->head.status;
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("OpenRouter key exchange failed ({} {}): {}", status,
                                       http_reason_phrase(status), text::utf8_prefix_chars(got->body, 200)));
  auto parsed = parse_json(got->body);
  if (!parsed) return std::unexpected("OpenRouter key exchange parse failed: " + parsed.error().message);
  const json answer = std::move(*parsed);
  const auto key = answer.is_object() ? answer.find("key") : answer.end();
  if (!answer.is_object() || key == answer.end() || !key->is_string() ||
      text::trim(key->get<std::string>()).empty())
    return std::unexpected(std::string("OpenRouter key exchange: no 'key' in response"));
  return key->get<std::string>();
}

}  // namespace

std::string openrouter_origin(const Env& env) {
  if (auto v = env::text(env, "SIVO_OPENROUTER_ORIGIN")) {
    std::string origin(text::trim(*v));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const bool https = origin.starts_with("https://") && origin.size() > 8;
    const bool loopback_http = origin.starts_with("http://") && is_loopback_url(origin);
    if ((https || loopback_http) && origin.find('@') == std::string::npos) return origin;
  }
  return "https://openrouter.ai";
}

std::string pkce_s256_challenge(std::string_view verifier) {
  return server::auth::base64url_encode(server::auth::sha256({verifier}));
}

asio::awaitable<http::Response> start_openrouter_sign_in(http::Request& request, const ProvidersDeps& deps) {
  const std::string verifier = server::auth::base64url_encode(server::auth::secure_random_bytes(32));
  if (auto stored = db::upsert_setting(*deps.database, &request.context, 1, kVerifierKey, verifier); !stored)
    co_return http::Response::json(200, dump_json(json{{"error", stored.error().message}}));
  const std::string nonce =
      deps.sign_ins->begin(current_account_id(&request.context), deps.keys.auth.clock->steady_now());
  const std::string callback = fmt::format("http://127.0.0.1:{}{}?nonce={}",
                                           deps.server_port ? *deps.server_port : 0, kCallbackPath, nonce);
  const std::string auth_url =
      fmt::format("{}/auth?callback_url={}&code_challenge={}&code_challenge_method=S256",
                  openrouter_origin(ProcessEnv::instance()), http::percent_encode_component(callback),
                  http::percent_encode_component(pkce_s256_challenge(verifier)));
  co_return http::Response::json(200, dump_json(json{{"auth_url", auth_url}}));
}

asio::awaitable<http::Response> finish_openrouter_sign_in(http::Request& request, const ProvidersDeps& deps) {
  const http::QueryParams query(request.query);
  const std::string code(text::trim(query.get("code").value_or("")));
  if (code.empty()) co_return short_page(400, "Missing OpenRouter authorization code.");
  // The browser comes back without credentials: the nonce of a live sign-in names the account.
  const std::string nonce = query.get("nonce").value_or("");
  const std::optional<int64_t> account = deps.sign_ins->account_of(nonce, deps.keys.auth.clock->steady_now());
  if (!account)
    co_return short_page(
        403,
        "This OpenRouter sign-in link is not valid or has expired. Start the connection again "
        "from Sivo.");
  RequestContext ctx = request.context;
  ctx.account_id = *account;
  const std::string verifier(text::trim(db::get_setting(*deps.database, &ctx, 1, kVerifierKey).value_or("")));
  if (verifier.empty())
    co_return short_page(400,
                         "OpenRouter OAuth verifier was not found. Start the connection again from Sivo.");

  HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = openrouter_origin(ProcessEnv::instance()) + "/api/v1/auth/keys";
  exchange.headers.emplace_back("Content-Type", "application/json");
  exchange.body =
      dump_json(json{{"code", code}, {"code_challenge_method", "S256"}, {"code_verifier", verifier}});
  exchange.connect_timeout = std::chrono::seconds(30);
  exchange.total_timeout = std::chrono::seconds(30);
  exchange.no_proxy = is_loopback_url(exchange.url);
  exchange.max_body_bytes = size_t{1} << 20;
  auto got = co_await http::fetch_awaitable(*deps.http_client, std::move(exchange));
  const std::expected<std::string, std::string> key = read_exchange(got);
  if (!key) {
    log::out("[Provider] OpenRouter sign-in failed: " + key.error());
    co_return failure_page(key.error());
  }

  // The key is stored sealed only: without the vault nothing is stored and the sign-in stays open.
  const auto vault = deps.open_vault();
  if (!vault) co_return failure_page("API key could not be stored securely: " + vault.error().message);
  auto sealed = vault->seal(*key);
  if (!sealed) co_return failure_page("API key could not be stored securely: " + sealed.error().message);
  auto list = sivo::providers::load_stored_providers(*deps.database, &ctx, ProcessEnv::instance(),
                                                     deps.main_lane_port);
  sivo::providers::ModelProvider record = sivo::providers::openrouter_provider_preset(std::move(*sealed));
  const auto same =
      std::find_if(list.begin(), list.end(), [](const auto& p) { return p.id == "openrouter"; });
  if (same != list.end())
    *same = std::move(record);
  else
    list.push_back(std::move(record));
  if (auto saved = sivo::providers::save_model_providers(*deps.database, &ctx, std::move(list), &*vault);
      !saved)
    log::err("[Provider] saving the provider list failed: " + saved.error().message);
  (void)db::upsert_setting(*deps.database, &ctx, 1, kVerifierKey, "");
  deps.sign_ins->finish(nonce);
  log::out("[Provider] OpenRouter connected by sign-in");
  co_return success_page();
}

}  // namespace sivo::api::providers
