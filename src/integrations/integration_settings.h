// The account's integration settings (the `swarm_settings` and `integrations_settings` documents,
// the second one's keys winning) and the mail configuration read from them.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace sivo::integrations {

// Opens a credential sealed at rest (the provider key vault's "enc:v1:" form); nothing when it
// does not open.
using SecretOpener = std::function<std::optional<std::string>(std::string_view sealed)>;

// True for the keys whose values are credentials (passwords and tokens): they are kept sealed at
// rest and never shown.
bool is_integration_secret_key(std::string_view key);

// The merged settings object of the account; an empty object when neither document exists or
// holds an object. Sealed credentials are opened with `open`; one that cannot be opened (no
// opener, another install's key) reads as empty, so a sealed text is never used as a credential.
nlohmann::json load_integration_settings(db::Database& db, int64_t account, const SecretOpener& open = {});

struct EmailConfig {
  std::string smtp_user;
  std::string smtp_password;
  std::string imap_user;
  std::string imap_password;
  std::string smtp_host;
  std::string imap_host;
  int64_t imap_port = 993;
  int64_t smtp_port = 587;
  std::string from_addr;
  std::string default_to;
  // A mail host (SMTP or IMAP) together with a user name and a password.
  bool complete = false;
};

// The mail configuration of a settings object: each text trimmed, each field from its first
// present key ("smtp_user", else "smtp_username", else "email_from", and so on), a port from a
// JSON whole number 0..65535 (else its default).
EmailConfig read_email_config(const nlohmann::json& settings);

struct WhatsAppConfig {
  std::string api_url;
  std::string api_token;
  bool enabled = false;  // an address and a token
  std::string provider;
  std::string phone_number_id;
  std::string verify_token;
  std::string allowed_phones;
  bool auto_reply = false;
};

struct TelegramConfig {
  std::string bot_token;
  std::string chat_id;
  bool enabled = false;  // a token and a chat
};

// Each field from the first of its keys present ("whatsapp_api_url", else "api_url", ...),
// trimmed; a value that is not text is empty.
WhatsAppConfig read_whatsapp_config(const nlohmann::json& settings);

struct SmartHomeConfig {
  std::string ha_url;
  std::string ha_token;
  std::string mqtt_broker;
  uint16_t mqtt_port = 1883;
  // (an address or a broker) and (a token or a broker)
  bool enabled = false;
};
// "homeassistant_url", else "ha_url"; "homeassistant_token", else "ha_token"; "mqtt_broker";
// "mqtt_port" (a whole number 0..65535, else 1883). The first key present decides.
SmartHomeConfig read_smart_home_config(const nlohmann::json& settings);
TelegramConfig read_telegram_config(const nlohmann::json& settings);

}  // namespace sivo::integrations
