#include "api/integrations/routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/stored_size.h"
#include "api/integrations/settings_view.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/stop_answer.h"
#include "core/pause_for.h"
#include "core/private_temp.h"
#include "core/public_fetch.h"
#include "core/record_limits.h"
#include "core/tcp_reachable.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "integrations/browser_pages.h"
#include "integrations/integration_settings.h"
#include "integrations/mail_read.h"
#include "integrations/mail_send.h"
#include "integrations/messaging.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/security_events.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"

namespace sivo::api::integrations_routes {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using server::AppState;
using server::RouteAccess;
namespace in = sivo::integrations;

constexpr auto kServiceLimit = std::chrono::seconds(10);

int64_t account_of(const http::Request& request) { return current_account_id(&request.context); }

std::variant<json, http::Response> any_body(const http::Request& request) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  return std::get<json>(std::move(parsed));
}

// The first of the keys present decides, whatever its value; a value that is not text is empty.
std::string first_present_text(const json& settings, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = settings.find(key);
    if (it == settings.end()) continue;
    return it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>())) : "";
  }
  return "";
}

// The account's merged settings with their credentials opened. Blocking.
json merged_settings(AppState& state, int64_t account) {
  if (!state.database) return json::object();
  const auto open = [&state](std::string_view sealed) {
    return providers::open_stored_secret(state, sealed);
  };
  return in::load_integration_settings(*state.database, account, open);
}

awaitable<http::Response> get_settings(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  auto read = [&state, account] { return mask_secrets(merged_settings(state, account)); };
  json view = co_await server::run_blocking_work(state, read);
  co_return common::json_answer(json{{"ok", true}, {"settings", std::move(view)}});
}

awaitable<http::Response> post_settings(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json posted = std::get<json>(std::move(parsed));
  const int64_t account = account_of(request);
  const RequestContext ctx = request.context;
  const size_t max_bytes = record_limits(*state.auth.env).integration_settings_bytes;
  auto write = [&state, account, ctx, posted, max_bytes]() -> json {
    if (!state.database) return json{{"error", "no database"}, {"ok", false}};
    // One update at a time, so two overlapping posts never lose each other's keys.
    std::lock_guard hold(state.integration_settings_writes);
    json stored = db::read_setting_document(*state.database, account, "integrations_settings");
    if (!stored.is_object()) stored = json::object();
    const size_t stored_bytes = dump_json(stored).size();
    // A masked credential keeps the stored (sealed) value; compare against the opened form.
    json opened = stored;
    for (auto it = opened.begin(); it != opened.end(); ++it)
      if (it->is_string() && it->get_ref<const std::string&>().starts_with("enc:v1:"))
        *it = providers::open_stored_secret(state, it->get_ref<const std::string&>()).value_or("");
    json merged = merge_posted_settings(opened, posted);
    for (auto it = merged.begin(); it != merged.end(); ++it) {
      if (!is_secret_key(it.key()) || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      auto sealed = providers::seal_stored_secret(state, it->get_ref<const std::string&>());
      if (!sealed)
        return json{{"error", "credentials cannot be stored safely: " + sealed.error().message},
                    {"ok", false}};
      *it = *sealed;
    }
    const std::string document = dump_json(merged);
    // Every read of the settings parses the whole document: it stays small. One stored larger before
    // the bound may still shrink.
    if (document.size() > stored_bytes)
      if (auto refused = size_refusal(document.size(), max_bytes, "integration settings document"))
        return *refused;
    auto saved = db::upsert_setting(*state.database, &ctx, account, "integrations_settings", document);
    if (!saved) return json{{"error", saved.error().message}, {"ok", false}};
    return json{{"ok", true}, {"settings", mask_secrets(merged_settings(state, account))}};
  };
  co_return common::bounded_answer(co_await server::run_blocking_work(state, write));
}

awaitable<http::Response> get_config(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  auto read = [&state, account] {
    const json s = merged_settings(state, account);
    const bool email = in::read_email_config(s).complete;
    const bool telegram = in::read_telegram_config(s).enabled;
    const bool whatsapp = in::read_whatsapp_config(s).enabled;
    const bool smart = in::read_smart_home_config(s).enabled;
    const bool comfy = s.value("comfyui_enabled", json()) == json(true);
    const std::string stored_chrome = first_present_text(s, {"chrome_path"});
    // The browser the read route would start: the wanted one, else one of the known names.
    const std::string chrome =
        in::find_chromium_binary(stored_chrome.empty() ? "google-chrome" : stored_chrome, *state.auth.env);
    std::error_code ec;
    const bool found = chrome.find('/') != std::string::npos ? std::filesystem::is_regular_file(chrome, ec)
                                                             : find_program(chrome, *state.auth.env).has_value();
    const bool browser = !stored_chrome.empty() || found || s.value("browser_enabled", json()) == json(true);
    auto pair = [](bool on) { return json{{"configured", on}, {"enabled", on}}; };
    return json{
        {"browser",
         {{"auto_detected", found}, {"chrome_path", chrome}, {"configured", browser}, {"enabled", browser}}},
        {"email", pair(email)},
        {"native_media", pair(comfy)},
        {"smart_home", pair(smart)},
        {"telegram", pair(telegram)},
        {"whatsapp", pair(whatsapp)}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, read));
}

// A base address of an outside service: its setting, else the service's own.
std::string service_base(const AppState& state, const char* setting, std::string_view fallback) {
  std::string base = env::non_blank(*state.auth.env, setting).value_or(std::string(fallback));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// One request to a service whose address is fixed by the node (not by a caller): the node's HTTP
// client with the system's or the configured CA. Blocking.
std::expected<HttpResponse, HttpError> service_call(AppState& state, HttpRequest request) {
  request.total_timeout = kServiceLimit;
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kServiceLimit);
  request.follow_redirects = false;
  return state.http_client->fetch(std::move(request));
}

awaitable<http::Response> get_slack_status(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  auto check = [&state, account] {
    const json s = merged_settings(state, account);
    const std::string token = first_present_text(s, {"slack_bot_token", "slack_token"});
    if (token.empty())
      return json{{"configured", false},
                  {"connected", false},
                  {"message", "Slack bot token not configured"},
                  {"provider", "slack"}};
    HttpRequest r;
    r.method = "POST";
    r.url = service_base(state, "SIVO_SLACK_API_BASE", "https://slack.com") + "/api/auth.test";
    r.headers = {{"Authorization", "Bearer " + token}};
    const auto got = service_call(state, std::move(r));
    const auto body = got ? parse_json(got->body) : std::unexpected(Error{"no answer"});
    const bool connected = body && body->is_object() && body->value("ok", json()) == json(true);
    return json{{"channel", first_present_text(s, {"slack_default_channel"})},
                {"configured", true},
                {"connected", connected},
                {"message", connected ? "Slack connected" : "Slack auth test failed"},
                {"provider", "slack"}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, check));
}

awaitable<http::Response> get_github_status(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  auto check = [&state, account] {
    const json s = merged_settings(state, account);
    const std::string token = first_present_text(s, {"github_token"});
    if (token.empty())
      return json{{"configured", false},
                  {"connected", false},
                  {"message", "GitHub token not configured"},
                  {"provider", "github"}};
    HttpRequest r;
    r.url = service_base(state, "SIVO_GITHUB_API_BASE", "https://api.github.com") + "/user";
    r.headers = {{"Authorization", "Bearer " + token},
                 {"User-Agent", "Sivora/1.3.2"},
                 {"Accept", "application/vnd.github+json"}};
    const auto got = service_call(state, std::move(r));
    json login = nullptr;
    if (got)
      if (auto body = parse_json(got->body); body && body->is_object() && body->contains("login"))
        login = (*body)["login"];
    const bool connected = login.is_string();
    return json{{"configured", true},
                {"connected", connected},
                {"login", login},
                {"message", connected ? "GitHub connected" : "GitHub token test failed"},
                {"provider", "github"}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, check));
}

// The bot token is tested with getMe, and a working bot's recent updates counted (getUpdates
// without an offset acknowledges none of them).
awaitable<http::Response> get_telegram_status(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  auto check = [&state, account] {
    const in::TelegramConfig c = in::read_telegram_config(merged_settings(state, account));
    if (!c.enabled)
      return json{{"configured", false},
                  {"connected", false},
                  {"message", "Telegram bot token not configured"},
                  {"provider", "telegram"}};
    const std::string bot = service_base(state, "SIVO_TELEGRAM_API_BASE", in::kTelegramApiBase) + "/bot" + c.bot_token;
    const auto answer_of = [&state](std::string url) -> std::optional<json> {
      HttpRequest r;
      r.url = std::move(url);
      const auto got = service_call(state, std::move(r));
      if (!got) return std::nullopt;
      auto body = parse_json(got->body);
      return body ? std::optional<json>(std::move(*body)) : std::nullopt;
    };
    const auto me = answer_of(bot + "/getMe");
    const bool connected = me && me->is_object() && me->value("ok", json()) == json(true);
    size_t recent = 0;
    if (connected)
      if (const auto updates = answer_of(bot + "/getUpdates?offset=0&limit=10&timeout=5");
          updates && updates->is_object() && updates->contains("result") && (*updates)["result"].is_array())
        recent = (*updates)["result"].size();
    return json{{"chat_id", c.chat_id},
                {"configured", true},
                {"connected", connected},
                {"message", connected ? "Telegram connected" : "Telegram auth test failed"},
                {"provider", "telegram"},
                {"recent_updates", recent}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, check));
}

// The saved gateway is asked once with its token, through the outbound screen like every outside
// address; an answer that is a success, 404 or 405 shows it is there.
awaitable<http::Response> get_whatsapp_status(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  const OutboundPolicy policy = server::outbound_policy(state);
  auto check = [&state, account, policy] {
    const in::WhatsAppConfig c = in::read_whatsapp_config(merged_settings(state, account));
    std::string url(text::trim(c.api_url));
    if (!c.enabled || url.empty())
      return json{{"configured", false},
                  {"connected", false},
                  {"message", "WhatsApp API is not configured"},
                  {"provider", "whatsapp"}};
    while (url.ends_with('/')) url.pop_back();
    PublicFetchRequest r;
    r.url = url;
    r.headers = {{"Authorization", "Bearer " + c.api_token}};
    r.total_timeout = kServiceLimit;
    r.max_redirects = 0;
    const auto got = fetch_public_url(*state.http_client, std::move(r), policy);
    const int status = got ? got->response.head.status : 0;
    const bool connected = (status >= 200 && status <= 299) || status == 404 || status == 405;
    return json{{"api_url", c.api_url},
                {"configured", true},
                {"connected", connected},
                {"message", connected ? "WhatsApp gateway reachable" : "WhatsApp gateway not reachable"},
                {"provider", "whatsapp"}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, check));
}

awaitable<http::Response> post_telegram_send(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  // The message is the body's `text`, sent as written (Markdown and its spacing are the sender's).
  const std::string text = common::string_member(body, "text").value_or("");
  const int64_t account = account_of(request);
  auto send = [&state, account, text]() -> json {
    if (text::trim(text).empty()) return json{{"error", "text is required"}, {"ok", false}};
    const in::TelegramConfig c = in::read_telegram_config(merged_settings(state, account));
    const Status sent = in::send_telegram_message(
        *state.http_client, service_base(state, "SIVO_TELEGRAM_API_BASE", in::kTelegramApiBase), c, text);
    if (!sent) return json{{"error", sent.error().message}, {"ok", false}};
    return json{{"ok", true}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, send));
}

awaitable<http::Response> post_whatsapp_send(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string to = trimmed_text_member(body, "to");
  // The message is `message`; `text`, the name the Telegram send takes, is still read when it is absent.
  const std::string text = trimmed_text_member(body, "message").empty() ? trimmed_text_member(body, "text")
                                                                        : trimmed_text_member(body, "message");
  const int64_t account = account_of(request);
  const OutboundPolicy policy = server::outbound_policy(state);
  auto send = [&state, account, to, text, policy]() -> json {
    if (to.empty() || text.empty()) return json{{"error", "to and text are required"}, {"ok", false}};
    const in::WhatsAppConfig c = in::read_whatsapp_config(merged_settings(state, account));
    const Status sent = in::send_whatsapp_message(*state.http_client, policy, c, to, text);
    if (!sent) return json{{"error", sent.error().message}, {"ok", false}};
    return json{{"ok", true}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, send));
}

// What the status and inbox routes answer for a saved mail server the outbound screen refuses:
// one text whatever the reason, and no connection made, so neither the answer nor its timing says
// whether anything listens at that address.
constexpr std::string_view kSavedMailServerRefused =
    "the saved mail server is not at an address this device may contact: it must be a public host";

// The owner is told why; another account only what an unreachable host tells, since which
// addresses are this machine's or its network's is not that account's to learn.
std::string_view saved_mail_refusal(int64_t account) {
  return account == kOwnerAccountId ? kSavedMailServerRefused : std::string_view("could not connect");
}

// The address the outbound screen checked for a saved mail server (the same screen every outside
// address passes: no loopback, private, link-local or metadata address), which the connection then
// goes to so a name cannot resolve elsewhere afterwards; none when it is refused. Blocking (it
// resolves a name).
std::optional<std::string> screened_mail_address(const std::string& host, int port,
                                                 const OutboundPolicy& policy) {
  if (port < 1 || port > 65535) return std::nullopt;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  auto screened = validate_public_http_url(fmt::format("https://{}:{}/", shown, port), policy);
  if (!screened) return std::nullopt;
  return screened->address.text();
}

json message_list(const std::vector<in::EmailMessage>& messages) {
  json list = json::array();
  for (const auto& m : messages)
    list.push_back({{"body", m.body}, {"date", m.date}, {"from", m.from}, {"subject", m.subject}, {"uid", m.uid}});
  return list;
}

// `limit` from the query: an unsigned whole number, else 10.
uint32_t inbox_limit(const http::Request& request) {
  const auto text = http::QueryParams(request.query).get("limit");
  if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 10;
  const auto value = http::parse_int64(*text);
  return value && *value >= 0 ? static_cast<uint32_t>(std::min<int64_t>(*value, UINT32_MAX)) : 10;
}

// The account's saved mail server, as the owner saved it: its unseen headers.
awaitable<http::Response> get_email_inbox(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  const uint32_t limit = inbox_limit(request);
  const OutboundPolicy policy = server::outbound_policy(state);
  auto read = [&state, account, limit, policy]() -> json {
    const in::EmailConfig c = in::read_email_config(merged_settings(state, account));
    if (!c.complete)
      return json{{"configured", false}, {"message", "Email is not configured"}, {"messages", json::array()}};
    in::ImapReadOptions options = in::imap_read_options(*state.auth.env, *state.auth.clock);
    if (!c.imap_host.empty()) {
      const std::optional<std::string> address = screened_mail_address(c.imap_host, c.imap_port, policy);
      if (!address)
        return json{{"configured", true},
                    {"connected", false},
                    {"detail", saved_mail_refusal(account)},
                    {"messages", json::array()}};
      options.connect_address = *address;
    }
    auto fetched = in::fetch_unseen_mail_headers(c, limit, options);
    if (!fetched)
      return json{{"configured", true},
                  {"connected", false},
                  {"detail", fetched.error().message},
                  {"messages", json::array()}};
    return json{{"configured", true},
                {"connected", true},
                {"message_count", fetched->size()},
                {"messages", message_list(*fetched)}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, read));
}

// A configuration the caller posts, tried before it is saved. Its server is an outside address:
// it passes the outbound screen (no loopback or private host) and the session goes to the
// address the screen checked.
awaitable<http::Response> post_email_check(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const in::EmailConfig c =
      in::email_config_from_request(body.is_object() ? body.value("config", json()) : json());
  uint32_t limit = 10;
  if (body.is_object() && body.contains("limit") && body["limit"].is_number_unsigned())
    limit = static_cast<uint32_t>(body["limit"].get<uint64_t>() & 0xffffffffu);
  const OutboundPolicy policy = server::outbound_policy(state);
  auto check = [&state, c, limit, policy]() -> json {
    in::ImapReadOptions options = in::imap_read_options(*state.auth.env, *state.auth.clock);
    if (c.complete && !c.imap_host.empty()) {
      const std::string host = c.imap_host.find(':') != std::string::npos ? "[" + c.imap_host + "]" : c.imap_host;
      auto screened = validate_public_http_url(fmt::format("https://{}:{}/", host, c.imap_port), policy);
      if (!screened)
        return json{{"error", "IMAP server refused: " + in::redact_email_credentials(screened.error(), c)},
                    {"ok", false}};
      options.connect_address = screened->address.text();
    }
    auto fetched = in::fetch_unseen_mail_headers(c, limit, options);
    if (!fetched) return json{{"error", fetched.error().message}, {"ok", false}};
    return json{{"messages", message_list(*fetched)}, {"ok", true}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, check));
}

awaitable<http::Response> get_email_status(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  const OutboundPolicy policy = server::outbound_policy(state);
  auto read = [&state, account, policy] {
    const json settings = merged_settings(state, account);
    const in::EmailConfig c = in::read_email_config(settings);
    if (!c.complete)
      return json{{"configured", false},
                  {"connected", false},
                  {"message", "Email is not configured"},
                  {"running", false}};
    constexpr auto kReach = std::chrono::seconds(5);
    // Each saved server is screened before anything is sent its way; one the screen refuses is not
    // contacted at all and counts as unreachable.
    const std::optional<std::string> smtp_address =
        c.smtp_host.empty() ? std::nullopt : screened_mail_address(c.smtp_host, c.smtp_port, policy);
    const std::optional<std::string> imap_address =
        c.imap_host.empty() ? std::nullopt : screened_mail_address(c.imap_host, c.imap_port, policy);
    const bool refused = (!c.smtp_host.empty() && !smtp_address) || (!c.imap_host.empty() && !imap_address);
    const bool smtp =
        smtp_address && tcp_reachable(*smtp_address, static_cast<uint16_t>(c.smtp_port), kReach);
    const bool imap =
        imap_address && tcp_reachable(*imap_address, static_cast<uint16_t>(c.imap_port), kReach);
    // Monitoring: the mailbox answers a real read (login and search), not only a connection.
    in::ImapReadOptions options = in::imap_read_options(*state.auth.env, *state.auth.clock);
    options.connect_address = imap_address;
    const bool monitoring = imap && in::fetch_unseen_mail_headers(c, 1, options);
    const bool connected = monitoring || smtp;
    json answer = {
        {"configured", true},
        {"connected", connected},
        {"email", first_present_text(settings, {"email_from", "smtp_user", "imap_user"})},
        {"imap_host", c.imap_host},
        {"imap_reachable", imap},
        {"message", connected ? "Email integration is reachable" : "Email integration could not be reached"},
        {"monitoring", monitoring},
        {"provider", "email"},
        {"running", smtp || imap},
        {"smtp_host", c.smtp_host},
        {"smtp_reachable", smtp},
        {"user", c.smtp_user.empty() ? c.imap_user : c.smtp_user}};
    if (refused) answer["error"] = saved_mail_refusal(account);
    return answer;
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, read));
}

awaitable<http::Response> post_email_send(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string to = trimmed_text_member(body, "to");
  const std::string subject = trimmed_text_member(body, "subject");
  const std::string text = body.is_object() && body.contains("body") && body["body"].is_string()
                               ? body["body"].get<std::string>()
                               : "";
  const int64_t account = account_of(request);
  auto send = [&state, account, to, subject, text]() -> json {
    const in::EmailConfig c = in::read_email_config(merged_settings(state, account));
    const std::string recipient = to.empty() ? c.default_to : to;
    if (recipient.empty()) return json{{"error", "a recipient is required"}, {"ok", false}};
    const Status sent = in::run_send_email_tool(c, recipient, subject, text, *state.auth.clock,
                                                in::smtp_send_options(*state.auth.env));
    if (!sent) return json{{"error", sent.error().message}, {"ok", false}};
    return json{{"ok", true}, {"to", recipient}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, send));
}

// Home Assistant at the account's saved address only: a local-network address (never loopback or
// a link-local metadata host), pinned as screened, no redirects. Blocking.
struct HomeCall {
  std::optional<int> status;
  std::optional<json> body;
  std::string error;
};

HomeCall home_call(AppState& state, const in::SmartHomeConfig& c, const std::string& method,
                   const std::string& path, const std::string& body = "") {
  PublicFetchRequest r;
  r.url = c.ha_url + path;
  r.method = method;
  r.headers = {{"Authorization", "Bearer " + c.ha_token}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
  }
  r.total_timeout = kServiceLimit;
  r.max_redirects = 0;
  OutboundPolicy policy = server::outbound_policy(state);
  policy.admit_local_network = true;
  auto got = fetch_public_url(*state.http_client, std::move(r), policy);
  HomeCall out;
  if (!got) {
    std::string why = got.error().message;
    if (!c.ha_token.empty())
      for (size_t at = why.find(c.ha_token); at != std::string::npos; at = why.find(c.ha_token))
        why.replace(at, c.ha_token.size(), "****");
    out.error = why;
    return out;
  }
  out.status = got->response.head.status;
  if (auto parsed = parse_json(got->response.body)) out.body = std::move(*parsed);
  return out;
}

std::optional<std::string> read_entity_state(AppState& state, const in::SmartHomeConfig& c,
                                             const std::string& entity) {
  if (text::trim(entity).empty()) return std::nullopt;
  const HomeCall got = home_call(state, c, "GET", "/api/states/" + entity);
  if (!got.status || *got.status < 200 || *got.status > 299 || !got.body || !got.body->is_object())
    return std::nullopt;
  const auto it = got.body->find("state");
  if (it == got.body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json command_outcome(const std::string& action, const std::string& entity, int status, const json& reported,
                     const std::optional<std::string>& before, const std::optional<std::string>& after) {
  json out{{"after", or_null(after)}, {"before", or_null(before)}, {"entity_id", entity},
           {"refusal", nullptr},      {"reported", reported},      {"service", action},
           {"status", status}};
  const bool ok = status >= 200 && status <= 299;
  std::string state, detail;
  if (ok && !after) {
    state = "accepted_not_observed";
    detail = fmt::format(
        "The home took {} for {} and its state could not be read back, so what it did is not known.", action,
        entity);
  } else if (ok && !before) {
    state = "accepted_not_observed";
    detail = fmt::format(
        "The home took {} and {} now reads {}, but it could not be read before the call, so nothing is known "
        "about "
        "what changed.",
        action, entity, *after);
  } else if (ok && *before != *after) {
    state = "changed";
    detail = fmt::format("{} read {} before {} and {} after it.", entity, *before, action, *after);
  } else if (ok) {
    state = "unchanged";
    detail = fmt::format("The home took {} and {} still reads {}.", action, entity, *before);
  } else {
    state = "refused";
    detail = fmt::format("{} on {} was refused with status {}.", action, entity, status);
    out["refusal"] = status == 401 || status == 403   ? "not_authorised"
                     : status == 404                  ? "not_found"
                     : status >= 400 && status <= 499 ? "call_rejected"
                     : status >= 500 && status <= 599 ? "home_failed"
                                                      : "other";
  }
  out["accepted"] = state != "refused";
  out["detail"] = detail;
  out["state"] = state;
  return out;
}

awaitable<http::Response> post_smarthome_command(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string domain = trimmed_text_member(body, "domain");
  const std::string service = trimmed_text_member(body, "service");
  const std::string entity = trimmed_text_member(body, "entity_id");
  const std::string action = domain + "." + service;
  const int64_t account = account_of(request);
  auto config = [&state, account] { return in::read_smart_home_config(merged_settings(state, account)); };
  const in::SmartHomeConfig c = co_await server::run_blocking_work(state, config);
  auto base = [&](std::string_view st, std::string detail) {
    json out{
        {"accepted", false},   {"after", nullptr},   {"before", nullptr},   {"detail", std::move(detail)},
        {"entity_id", entity}, {"refusal", nullptr}, {"reported", nullptr}, {"service", action},
        {"state", st},         {"status", nullptr}};
    return out;
  };
  if (!c.enabled || c.ha_url.empty())
    co_return common::json_answer(
        json{{"ok", false},
             {"result",
              base("not_configured", "No smart home is configured on this device, so nothing was sent.")}});
  auto before_read = [&] { return read_entity_state(state, c, entity); };
  const std::optional<std::string> before = co_await server::run_blocking_work(state, before_read);
  auto call = [&] {
    return home_call(state, c, "POST", "/api/services/" + domain + "/" + service,
                     dump_json(json{{"entity_id", entity}}));
  };
  const HomeCall called = co_await server::run_blocking_work(state, call);
  if (!called.status) {
    json out = base("unreachable", "The home did not answer: " + called.error);
    out["before"] = or_null(before);
    co_return common::json_answer(json{{"ok", false}, {"result", out}});
  }
  const json reported = called.body.value_or(json(nullptr));
  std::optional<std::string> after;
  if (*called.status >= 200 && *called.status <= 299) {
    auto after_read = [&] { return read_entity_state(state, c, entity); };
    after = co_await server::run_blocking_work(state, after_read);
    if (after && before && *after == *before) {
      // A state that changes a moment late is read once more.
      co_await pause_for(env::milliseconds(*state.auth.env, "SIVO_SMART_HOME_RECHECK_MS"));
      after = co_await server::run_blocking_work(state, after_read);
    }
  }
  const json outcome = command_outcome(action, entity, *called.status, reported, before, after);
  co_return common::json_answer(json{{"ok", outcome["accepted"]}, {"result", outcome}});
}

awaitable<http::Response> post_smarthome_states(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const int64_t account = account_of(request);
  auto list = [&state, account]() -> json {
    const in::SmartHomeConfig c = in::read_smart_home_config(merged_settings(state, account));
    if (!c.enabled) return json{{"error", "Smart home not configured"}, {"ok", false}};
    const HomeCall got = home_call(state, c, "GET", "/api/states");
    if (!got.status) return json{{"error", got.error}, {"ok", false}};
    if (!got.body || !got.body->is_array())
      return json{{"error", "the home's answer is not a list of states"}, {"ok", false}};
    return json{{"ok", true}, {"states", *got.body}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, list));
}

awaitable<http::Response> get_smarthome_status(http::Request& request, AppState& state) {
  const int64_t account = account_of(request);
  auto status = [&state, account]() -> json {
    in::SmartHomeConfig c = in::read_smart_home_config(merged_settings(state, account));
    if (!c.enabled) return json{{"connected", false}, {"message", "Smart home is not configured"}};
    const HomeCall states = home_call(state, c, "GET", "/api/states");
    if (!states.status || !states.body || !states.body->is_array())
      return json{{"connected", false},
                  {"error", states.status ? "the home's answer is not a list of states" : states.error},
                  {"message", "Could not reach Home Assistant"}};
    in::SmartHomeConfig trimmed = c;
    while (trimmed.ha_url.ends_with('/')) trimmed.ha_url.pop_back();
    const HomeCall config = home_call(state, trimmed, "GET", "/api/config");
    json out{
        {"connected", true}, {"ha_version", ""}, {"location", ""}, {"total_entities", states.body->size()}};
    if (!config.status) {
      out["message"] = "Connected to entities, but config probe failed: " + config.error;
    } else if (*config.status < 200 || *config.status > 299) {
      // The status as its line reads ("503 Service Unavailable"); the bare code when it has no phrase.
      std::string returned = std::to_string(*config.status);
      if (const std::string_view phrase = http_reason_phrase(*config.status); !phrase.empty())
        returned += " " + std::string(phrase);
      out["message"] = "Home Assistant state access worked, but /api/config returned " + returned;
    } else {
      if (config.body && config.body->is_object()) {
        if (auto v = config.body->find("version"); v != config.body->end() && v->is_string())
          out["ha_version"] = *v;
        if (auto l = config.body->find("location_name"); l != config.body->end() && l->is_string())
          out["location"] = *l;
      }
      out["message"] = "Home Assistant connected";
    }
    return out;
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, status));
}

// ---- the browser on this machine ----

// Where the browser's throw-away profiles are made: the node's private temporary folder.
std::filesystem::path browser_staging(const AppState& state) {
  if (state.database && !state.database->is_in_memory())
    if (auto root = ensure_private_temp_root(std::filesystem::path(state.database->path()).parent_path()))
      return *root / "sivo_previews";
  return std::filesystem::temp_directory_path() / "sivo_previews";
}

// The address of a browser request, screened as every outside address is: http(s) only, no
// loopback or private host; the checked form, or the answer to give.
std::variant<ScreenedUrl, json> screened_page(const AppState& state, const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return json{{"error", "Only http(s) URLs are supported"}, {"ok", false}};
  auto screened = validate_public_http_url(url, server::outbound_policy(state));
  if (!screened) return json{{"error", "That address is refused: " + screened.error()}, {"ok", false}};
  return *screened;
}

// The browser is always the settings' (or this machine's own): a request may switch page reading
// on or off with its `config`, never name the program that runs.
in::BrowserConfig request_browser_config(AppState& state, int64_t account, const json& body, bool settings_switch) {
  in::BrowserConfig config = in::browser_config_from_settings(merged_settings(state, account), *state.auth.env);
  if (body.is_object() && body.contains("config")) {
    const auto given = in::parse_browser_config(body["config"]);
    config.enabled = given && given->enabled;
    config.cdp_port = given ? given->cdp_port : 9222;
  } else if (!settings_switch) {
    config.enabled = false;
  }
  return config;
}

awaitable<http::Response> post_browser_read(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string url = body.is_object() && body.value("url", json()).is_string() ? body["url"].get<std::string>() : "";
  const int64_t account = account_of(request);
  auto read = [&state, account, body, url]() -> json {
    const in::BrowserConfig config = request_browser_config(state, account, body, true);
    if (!config.enabled) return json{{"error", "Browser automation not configured"}, {"ok", false}};
    auto page = screened_page(state, url);
    if (auto* refused = std::get_if<json>(&page)) return std::move(*refused);
    auto doc = in::read_page_in_browser(config, std::get<ScreenedUrl>(page), browser_staging(state), ::geteuid() == 0);
    if (!doc) return json{{"error", doc.error().message}, {"ok", false}};
    return *doc;
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, read));
}

// The screenshot lands in the uploads folder under a name of its own; a body's `output_path` is
// not followed (a caller would otherwise choose which file of this machine the image replaces).
awaitable<http::Response> post_browser_screenshot(http::Request& request, AppState& state) {
  auto parsed = any_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string url = body.is_object() && body.value("url", json()).is_string() ? body["url"].get<std::string>() : "";
  const int64_t account = account_of(request);
  // A stop ends the browser at once; the caller is still told so before the connections close.
  const StopAnswerPending answering;
  auto shoot = [&state, account, body, url]() -> json {
    const in::BrowserConfig config = request_browser_config(state, account, body, false);
    auto page = screened_page(state, url);
    if (auto* refused = std::get_if<json>(&page)) return std::move(*refused);
    const std::filesystem::path output =
        uploads_dir(media_folder_roots(*state.auth.env)) / "screenshots" /
        fmt::format("browser-{}-{}.png", state.auth.now_millis(), server::auth::random_hex(8));
    auto shot = in::capture_page_in_browser(config, std::get<ScreenedUrl>(page), browser_staging(state), output,
                                            ::geteuid() == 0);
    if (!shot) return json{{"error", shot.error().message}, {"ok", false}};
    return json{{"ok", true}, {"path", shot->string()}};
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, shoot));
}

}  // namespace

server::RouteTable routes() {
  auto row = [](const char* method, const char* path, server::RouteHandler handler, RouteAccess access) {
    return server::RouteRow{.method = method, .path = path, .handler = std::move(handler), .access = access};
  };
  return {
      row("GET", "/api/integrations/settings", get_settings, RouteAccess::token),
      row("POST", "/api/integrations/settings", post_settings, RouteAccess::token),
      row("GET", "/api/integrations/config", get_config, RouteAccess::token),
      row("GET", "/api/integrations/email/status", get_email_status, RouteAccess::token),
      row("GET", "/api/integrations/email/inbox", get_email_inbox, RouteAccess::token),
      // A server and credentials from the body, tried from this machine: the owner's.
      row("POST", "/api/integrations/email/check", post_email_check, RouteAccess::owner),
      row("POST", "/api/integrations/email/send", post_email_send, RouteAccess::owner),
      row("GET", "/api/integrations/telegram/status", get_telegram_status, RouteAccess::token),
      row("POST", "/api/integrations/telegram/send", post_telegram_send, RouteAccess::owner),
      row("GET", "/api/integrations/whatsapp/status", get_whatsapp_status, RouteAccess::token),
      row("POST", "/api/integrations/whatsapp/send", post_whatsapp_send, RouteAccess::owner),
      row("GET", "/api/integrations/slack/status", get_slack_status, RouteAccess::token),
      row("GET", "/api/integrations/github/status", get_github_status, RouteAccess::token),
      row("POST", "/api/integrations/smarthome/command", post_smarthome_command, RouteAccess::owner),
      row("POST", "/api/integrations/smarthome/states", post_smarthome_states, RouteAccess::owner),
      row("GET", "/smart-home/status", get_smarthome_status, RouteAccess::token),
      // A browser run on this machine for an address the caller names: the owner's.
      row("POST", "/api/integrations/browser/read", post_browser_read, RouteAccess::owner),
      row("POST", "/api/integrations/browser/screenshot", post_browser_screenshot, RouteAccess::owner),
  };
}

}  // namespace sivo::api::integrations_routes
