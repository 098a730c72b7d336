#include "integrations/messaging.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace sivo::integrations {
namespace {

using nlohmann::json;

constexpr auto kSendLimit = std::chrono::seconds(10);

std::string masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
    text.replace(at, secret.size(), "****");
  }
  return text;
}

std::string answer_excerpt(const HttpResponse& r) {
  return std::to_string(r.head.status) + ": " + text::utf8_prefix_chars(text::trim(r.body), 300);
}

}  // namespace

Status send_whatsapp_message(HttpClient& http, const OutboundPolicy& policy, const WhatsAppConfig& config,
                             std::string_view to, std::string_view text) {
  if (!config.enabled) return fail("WhatsApp not configured");
  PublicFetchRequest request;
  request.url = config.api_url + "/messages";
  request.method = "POST";
  request.headers = {{"Authorization", "Bearer " + config.api_token}, {"Content-Type", "application/json"}};
  request.body = dump_json(json{{"to", std::string(to)}, {"body", std::string(text)}, {"typing_time", 0}});
  request.total_timeout = kSendLimit;
  request.max_redirects = 0;
  auto sent = fetch_public_url(http, std::move(request), policy);
  if (!sent) return fail(masked(sent.error().message, config.api_token));
  const auto& r = sent->response;
  if (r.head.status < 200 || r.head.status > 299) {
    return fail(
        masked("the WhatsApp gateway refused the message: HTTP " + answer_excerpt(r), config.api_token));
  }
  return {};
}

Status send_telegram_message(HttpClient& http, std::string_view api_base, const TelegramConfig& config,
                             std::string_view text) {
  if (!config.enabled) return fail("Telegram not configured");
  HttpRequest request;
  request.method = "POST";
  std::string base(text::trim(api_base));
  while (base.ends_with('/')) base.pop_back();
  request.url = base + "/bot" + config.bot_token + "/sendMessage";
  request.headers = {{"Content-Type", "application/json"}};
  request.body =
      dump_json(json{{"chat_id", config.chat_id}, {"text", std::string(text)}, {"parse_mode", "Markdown"}});
  request.total_timeout = kSendLimit;
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSendLimit);
  auto sent = http.fetch(std::move(request));
  if (!sent) return fail(masked(sent.error().message, config.bot_token));
  const auto& r = *sent;
  if (r.head.status < 200 || r.head.status > 299) {
    return fail(masked("Telegram refused the message: HTTP " + answer_excerpt(r), config.bot_token));
  }
  const auto answer = parse_json(r.body);
  if (!answer || !answer->is_object() || answer->value("ok", json()) != json(true)) {
    std::string why = "the answer did not say ok";
    if (answer && answer->is_object()) {
      if (const auto d = answer->find("description"); d != answer->end() && d->is_string())
        why = d->get<std::string>();
    }
    return fail(masked("Telegram refused the message: " + why, config.bot_token));
  }
  return {};
}

}  // namespace sivo::integrations
