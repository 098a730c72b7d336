#include "api/swarm/settings_routes.h"

#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/json.h"
#include "core/public_fetch.h"
#include "core/tcp_reachable.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "integrations/integration_settings.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"
#include "server/settings_json.h"

namespace sivo::api::swarm_routes {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::string_view kMask = "****";

json schema() {
  struct Field {
    const char* key;
    bool text;
    const char* label;
    const char* section;
    bool on;
    bool sensitive;
    bool testable;
    const char* description;
  };
  static constexpr Field kFields[] = {
      {"openrouter_api_key", true, "OpenRouter API Key", "connections", false, true, true,
       "API key for OpenRouter models"},
      {"anthropic_api_key", true, "Anthropic API Key", "connections", false, true, true,
       "Direct Anthropic API key"},
      {"openai_api_key", true, "OpenAI API Key", "connections", false, true, true, "OpenAI API key"},
      {"telegram_bot_token", true, "Telegram Bot Token", "connections", false, true, true,
       "Telegram bot token for notifications"},
      {"telegram_chat_id", true, "Telegram Chat ID", "connections", false, false, false,
       "Telegram chat ID for notifications"},
      {"web_search_enabled", false, "Web Search", "behavior", true, false, false,
       "Allow Sivo to search the web when needed"},
      {"voice_enabled", false, "Voice Calls", "behavior", false, false, false, "Enable voice call features"},
      {"operator_enabled", false, "Operator Agent", "behavior", true, false, false,
       "Enable desktop/browser Operator tasks"},
      {"operator_auto_accept", false, "Auto-Accept Operator Plans", "behavior", false, false, false,
       "Skip approval prompts for low-risk Operator plans"},
      {"strict_quality_gates", false, "Strict Quality Gates", "behavior", false, false, false,
       "Require quality checks before jobs complete"},
      {"comfyui_enabled", false, "Native Image/Video", "behavior", true, false, false,
       "Enable Sivo' built-in Stable Diffusion image and native Wan/LTX video runtime"}};
  json out = json::array();
  for (const auto& f : kFields) {
    json entry{{"key", f.key},
               {"type", f.text ? "str" : "bool"},
               {"label", f.label},
               {"section", f.section},
               {"default", f.text ? json("") : json(f.on)},
               {"sensitive", f.sensitive},
               {"description", f.description}};
    if (f.testable) entry["testable"] = true;
    out.push_back(std::move(entry));
  }
  return out;
}

json settings_answer(const json& stored) {
  const json masked = mask_swarm_secrets(stored);
  json out = masked.is_object() ? masked : json::object();
  out["settings"] = masked;
  return out;
}

awaitable<http::Response> get_settings(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  // The stored value as it parses (an object, or any other JSON shown under "settings" alone);
  // text that does not parse reads as no settings.
  auto reading = server::run_blocking_work(state, [&state, ctx] {
    if (!state.database) return json::object();
    const auto stored = db::get_setting(*state.database, &ctx, kOwnerAccountId, "swarm_settings");
    auto parsed = stored ? parse_json(*stored) : Result<json>(json::object());
    return parsed ? std::move(*parsed) : json::object();
  });
  const json stored = co_await std::move(reading);
  co_return common::json_answer(settings_answer(stored));
}

awaitable<http::Response> put_settings(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  json patch = body.is_object() && body.contains("settings") ? body["settings"] : body;
  const RequestContext ctx = request.context;
  auto saving = server::run_blocking_work(state, [&state, ctx, patch]() mutable -> Result<json> {
    if (!state.database) return fail("no database");
    json current = server::load_setting_json_object(*state.database, &ctx, "swarm_settings");
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (!is_swarm_secret_key(it.key()) || !it->is_string()) {
          current[it.key()] = it.value();
          continue;
        }
        const std::string& clear = it->get_ref<const std::string&>();
        if (clear == kMask) continue;  // the masked value sent back keeps the stored secret
        if (clear.empty()) {
          current[it.key()] = "";
          continue;
        }
        // Credentials are kept sealed: the database never holds them in clear.
        Result<std::string> sealed = providers::seal_stored_secret(state, clear);
        if (!sealed)
          return fail("credentials cannot be stored safely on this node: " + sealed.error().message);
        current[it.key()] = *sealed;
      }
    }
    (void)db::upsert_setting(*state.database, &ctx, ctx.account_id, "swarm_settings", dump_json(current));
    return current;
  });
  Result<json> saved = co_await std::move(saving);
  if (!saved) co_return http::Response::json(500, dump_json(json{{"error", saved.error().message}}));
  json out = settings_answer(*saved);
  out["ok"] = true;
  co_return common::json_answer(out);
}

// The settings of the account with the typed value laid over them for this one test.
json tested_settings(server::AppState& state, int64_t account, const std::string& provider,
                     const json& body) {
  json settings = integrations::load_integration_settings(
      *state.database, account,
      [&state](std::string_view sealed) { return providers::open_stored_secret(state, sealed); });
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"smtp", "smtp_password"},
      {"openai", "openai_api_key"},
      {"openrouter", "openrouter_api_key"},
      {"anthropic", "anthropic_api_key"},
      {"telegram", "telegram_bot_token"}};
  if (body.contains("api_key") && body["api_key"].is_string()) {
    const std::string typed = body["api_key"].get<std::string>();
    const std::string_view trimmed = text::trim(typed);
    if (!trimmed.empty() && trimmed != kMask)
      for (const auto& [name, key] : kKeys)
        if (provider == name) settings[std::string(key)] = typed;
  }
  return settings;
}

// One GET of a public service through the screened fetcher (no address inside the machine or
// its network); none when it did not answer.
std::optional<HttpResponse> fetch_service(server::AppState& state, std::string url, HttpHeaders headers) {
  PublicFetchRequest fetch;
  fetch.url = std::move(url);
  fetch.headers = std::move(headers);
  fetch.total_timeout = std::chrono::seconds(10);
  PublicFetchOutcome outcome =
      fetch_public_url(*state.http_client, std::move(fetch), server::outbound_policy(state));
  if (!outcome) return std::nullopt;
  return std::move(outcome->response);
}

json connection_test(server::AppState& state, int64_t account, const json& body) {
  const std::string provider = text::ascii_lower(text::trim(
      body.contains("provider") && body["provider"].is_string() ? body["provider"].get<std::string>() : ""));
  const json settings = tested_settings(state, account, provider, body);
  auto text_of = [&](const char* key) {
    return settings.contains(key) && settings[key].is_string()
               ? std::string(text::trim(settings[key].get<std::string>()))
               : std::string();
  };
  struct Service {
    const char* name;
    const char* label;
    const char* key;
    const char* url;
  };
  static constexpr Service kServices[] = {
      {"openrouter", "OpenRouter", "openrouter_api_key", "https://openrouter.ai/api/v1/models"},
      {"openai", "OpenAI", "openai_api_key", "https://api.openai.com/v1/models"},
      {"anthropic", "Anthropic", "anthropic_api_key", "https://api.anthropic.com/v1/models"}};
  for (const auto& s : kServices) {
    if (provider != s.name) continue;
    const std::string key = text_of(s.key);
    if (key.empty()) return json{{"ok", false}, {"message", std::string(s.label) + " API key is missing"}};
    HttpHeaders headers = provider == "anthropic"
                              ? HttpHeaders{{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}
                              : HttpHeaders{{"Authorization", "Bearer " + key}};
    const auto reply = fetch_service(state, s.url, std::move(headers));
    const bool ok = reply && reply->head.status >= 200 && reply->head.status <= 299;
    return json{{"ok", ok},
                {"message", std::string(s.label) + (ok ? " connected" : " rejected the API key")}};
  }
  if (provider == "telegram") {
    const std::string token = integrations::read_telegram_config(settings).bot_token;
    if (token.empty()) return json{{"ok", false}, {"message", "Telegram bot token is missing"}};
    const auto reply = fetch_service(state, "https://api.telegram.org/bot" + token + "/getMe", {});
    const Result<json> parsed = reply ? parse_json(reply->body) : Result<json>(fail("no answer"));
    const bool ok = parsed && parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"].is_boolean() &&
                    (*parsed)["ok"].get<bool>();
    return json{{"ok", ok}, {"message", ok ? "Telegram bot connected" : "Telegram bot token is invalid"}};
  }
  if (provider == "smtp") {
    const integrations::EmailConfig mail = integrations::read_email_config(settings);
    if (mail.smtp_host.empty()) return json{{"ok", false}, {"message", "SMTP host is not configured"}};
    if (mail.smtp_user.empty() || mail.smtp_password.empty())
      return json{{"ok", false}, {"message", "SMTP username or password is missing"}};
    const auto port =
        static_cast<uint16_t>(mail.smtp_port >= 0 && mail.smtp_port < 65536 ? mail.smtp_port : 587);
    const std::string where = mail.smtp_host + ":" + std::to_string(port);
    const bool ok = tcp_reachable(mail.smtp_host, port, std::chrono::seconds(5));
    return json{
        {"ok", ok},
        {"message", ok ? "SMTP server " + where + " is reachable" : "Could not reach SMTP server " + where}};
  }
  return json{{"ok", false}, {"message", "Unknown provider '" + provider + "'"}};
}

awaitable<http::Response> test_connection(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!state.database) co_return common::json_answer(json{{"ok", false}, {"message", "no database"}});
  const int64_t account = request.context.account_id;
  auto testing = server::run_blocking_work(
      state, [&state, account, body] { return connection_test(state, account, body); });
  co_return common::json_answer(co_await std::move(testing));
}

}  // namespace

bool is_swarm_secret_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  for (const char* word : {"key", "token", "password", "secret"})
    if (lower.find(word) != std::string::npos) return true;
  return integrations::is_integration_secret_key(key);
}

json mask_swarm_secrets(json settings) {
  if (!settings.is_object()) return settings;
  for (auto it = settings.begin(); it != settings.end(); ++it)
    if (is_swarm_secret_key(it.key()) && it->is_string() && !it->get_ref<const std::string&>().empty())
      *it = std::string(kMask);
  return settings;
}

server::RouteTable settings_routes() {
  using server::RouteAccess;
  // Changing the settings and testing a connection (which reaches out with a stored credential,
  // or probes a mail server's port) are the owner's.
  return {
      {.method = "GET",
       .path = "/api/swarm/settings/schema",
       .aliases = {"/swarm/settings/schema"},
       .handler = [](http::Request&, server::AppState&) -> awaitable<http::Response> {
         co_return common::json_answer(schema());
       }},
      {.method = "GET",
       .path = "/api/swarm/settings",
       .aliases = {"/swarm/settings"},
       .handler = get_settings},
      {.method = "PUT",
       .path = "/api/swarm/settings",
       .aliases = {"/swarm/settings"},
       .handler = put_settings,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/swarm/settings/test-connection",
       .aliases = {"/swarm/settings/test-connection"},
       .handler = test_connection,
       .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::swarm_routes
