#include "integrations/integration_settings.h"

#include <initializer_list>
#include <string_view>

#include "core/text.h"
#include "db/settings_document.h"

namespace sivo::integrations {
namespace {

using nlohmann::json;

// The prefix of a credential sealed by the key vault.
constexpr std::string_view kSealedSecretPrefix = "enc:v1:";

// The trimmed text of the first of `keys` present, whatever it holds: a later key is read only
// when every earlier one is absent, and a value that is not text is the empty text.
std::string first_text(const json& settings, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    return it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>())) : std::string();
  }
  return {};
}

// A port is a JSON whole number from 0 to 65535; any other value, or none, is `fallback`.
int64_t port_of(const json& settings, std::string_view key, int64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>() <= 65535 ? it->get<int64_t>() : fallback;
  const int64_t port = it->get<int64_t>();
  return port >= 0 && port <= 65535 ? port : fallback;
}

}  // namespace

bool is_integration_secret_key(std::string_view key) {
  for (std::string_view secret :
       {"password", "smtp_password", "imap_password", "email_password", "api_token", "whatsapp_api_token",
        "whapi_api_token", "bot_token", "telegram_bot_token", "verify_token", "whatsapp_verify_token"}) {
    if (key == secret) return true;
  }
  return false;
}

json load_integration_settings(db::Database& db, int64_t account, const SecretOpener& open) {
  json merged = json::object();
  for (std::string_view key : {"swarm_settings", "integrations_settings"}) {
    const json document = db::read_setting_document(db, account, key);
    if (!document.is_object()) continue;
    for (auto it = document.begin(); it != document.end(); ++it) merged[it.key()] = it.value();
  }
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    if (!it->is_string() || !it->get_ref<const std::string&>().starts_with(kSealedSecretPrefix)) continue;
    std::optional<std::string> opened;
    if (open) opened = open(it->get_ref<const std::string&>());
    *it = opened.value_or("");
  }
  return merged;
}

EmailConfig read_email_config(const json& settings) {
  EmailConfig c;
  if (!settings.is_object()) return c;
  c.smtp_user = first_text(settings, {"smtp_user", "smtp_username", "email_from"});
  c.smtp_password = first_text(settings, {"smtp_password", "password"});
  c.imap_user = first_text(settings, {"imap_user", "imap_username", "email_from"});
  c.imap_password = first_text(settings, {"imap_password", "password"});
  c.smtp_host = first_text(settings, {"smtp_host"});
  c.imap_host = first_text(settings, {"imap_host"});
  c.imap_port = port_of(settings, "imap_port", 993);
  c.smtp_port = port_of(settings, "smtp_port", 587);
  c.from_addr = first_text(settings, {"email_from_addr", "from_addr"});
  c.default_to = first_text(settings, {"email_default_to", "default_to"});
  const bool has_host = !c.smtp_host.empty() || !c.imap_host.empty();
  const bool has_user = !c.smtp_user.empty() || !c.imap_user.empty();
  const bool has_password = !c.smtp_password.empty() || !c.imap_password.empty();
  c.complete = has_host && has_user && has_password;
  return c;
}

WhatsAppConfig read_whatsapp_config(const json& settings) {
  WhatsAppConfig c;
  if (!settings.is_object()) return c;
  c.api_url = first_text(settings, {"whatsapp_api_url", "api_url"});
  c.api_token = first_text(settings, {"whatsapp_api_token", "api_token"});
  c.provider = first_text(settings, {"whatsapp_provider", "provider"});
  c.phone_number_id = first_text(settings, {"whatsapp_phone_number_id", "phone_number_id"});
  c.verify_token = first_text(settings, {"whatsapp_verify_token", "verify_token"});
  c.allowed_phones = first_text(settings, {"whatsapp_allowed_phones", "allowed_phones"});
  const auto reply = settings.find("whatsapp_auto_reply");
  c.auto_reply = reply != settings.end() && reply->is_boolean() && reply->get<bool>();
  c.enabled = !c.api_url.empty() && !c.api_token.empty();
  return c;
}

TelegramConfig read_telegram_config(const json& settings) {
  TelegramConfig c;
  if (!settings.is_object()) return c;
  c.bot_token = first_text(settings, {"telegram_bot_token", "bot_token"});
  c.chat_id = first_text(settings, {"telegram_chat_id", "chat_id"});
  c.enabled = !c.bot_token.empty() && !c.chat_id.empty();
  return c;
}

SmartHomeConfig read_smart_home_config(const json& settings) {
  SmartHomeConfig c;
  if (!settings.is_object()) return c;
  c.ha_url = first_text(settings, {"homeassistant_url", "ha_url"});
  c.ha_token = first_text(settings, {"homeassistant_token", "ha_token"});
  c.mqtt_broker = first_text(settings, {"mqtt_broker"});
  c.mqtt_port = static_cast<uint16_t>(port_of(settings, "mqtt_port", 1883));
  c.enabled =
      (!c.ha_url.empty() || !c.mqtt_broker.empty()) && (!c.ha_token.empty() || !c.mqtt_broker.empty());
  return c;
}

}  // namespace sivo::integrations
