// The account's integration settings (the `swarm_settings` and `integrations_settings` documents,
// the second one's keys winning) and the mail configuration read from them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "db/database.h"

namespace sivo::integrations {

// The merged settings object of the account; an empty object when neither document exists or
// holds an object.
nlohmann::json load_integration_settings(db::Database& db, int64_t account);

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
// present key ("smtp_user", else "smtp_username", else "email_from", and so on).
EmailConfig read_email_config(const nlohmann::json& settings);

}  // namespace sivo::integrations
