// Sending one WhatsApp text through an HTTP gateway of the WhatsApp API kind and one Telegram
// message through the Bot API. A send counts only when the service accepted it: a 2xx answer,
// and for Telegram also "ok": true. The gateway's address comes from the user's settings, so it
// is fetched like any outside address (no loopback or private targets); error texts never carry
// the gateway token or the bot token, which Telegram puts in its url.
#pragma once

#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/public_fetch.h"
#include "core/result.h"
#include "integrations/integration_settings.h"

namespace sivo::integrations {

// The Bot API's address unless SIVO_TELEGRAM_API_BASE names another (a test stand-in).
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";

// POST {api_url}/messages with the bearer token and {"to", "body", "typing_time": 0}; 10 s.
Status send_whatsapp_message(HttpClient& http, const OutboundPolicy& policy, const WhatsAppConfig& config,
                             std::string_view to, std::string_view text);

// POST {base}/bot{token}/sendMessage with {"chat_id", "text", "parse_mode": "Markdown"}; 10 s.
Status send_telegram_message(HttpClient& http, std::string_view api_base, const TelegramConfig& config,
                             std::string_view text);

}  // namespace sivo::integrations
