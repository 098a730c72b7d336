// Reading the headers of unseen mail over IMAP with TLS from the first byte (our own session over
// an OpenSSL socket): LOGIN, EXAMINE INBOX (read-only), UID SEARCH UNSEEN, then one
// UID FETCH ... (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]) per message, so nothing is marked
// seen. The certificate and the host name are always checked; the password never reaches an
// error text.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "integrations/integration_settings.h"

namespace sivo::integrations {

// One unseen message: its UID in decimal digits and three header values (the body is not read).
struct EmailMessage {
  std::string uid;
  std::string from;
  std::string subject;
  std::string body;
  std::string date;
};

// The numbers of the SEARCH lines of a server's answer, in its order: on each line whose upper-case
// form holds "SEARCH", the words after it, each trimmed of non-digits at both ends; empty words,
// "0" and words still holding a non-digit are dropped.
std::vector<std::string> imap_search_numbers(std::string_view reply);

// The value of one header field in a header block: the last occurrence wins, the name matches in
// any letter case, folded lines are joined by one space; empty when the field is missing.
std::string mail_header_value(std::string_view headers, std::string_view name);

// The mail configuration a request names under its `config` key: an object with all nine keys
// (imap_host, imap_port, smtp_host, smtp_port, username, password, enabled, from_addr, default_to;
// others ignored) or an array of the nine values in that order, the ports whole numbers 0..65535.
// Anything else is the default configuration (nothing set, not enabled). The one user name and
// password serve both servers; `complete` is the posted `enabled`.
EmailConfig email_config_from_request(const nlohmann::json& config);

struct ImapReadOptions {
  // A PEM file of certificate authorities trusted in place of the system's (a private server's
  // own CA).
  std::optional<std::string> ca_file;
  // The address to connect to in place of resolving the host (an address the outbound screen
  // checked); the host name stays what the certificate is checked against.
  std::optional<std::string> connect_address;
  // The limit of the connection with its greeting, and of each command's answer.
  std::chrono::milliseconds limit{10000};
  // The clock the limits are read on (the node's).
  const Clock* clock = &SystemClock::instance();
};

// The options the node's settings give: `SIVO_IMAP_CA_FILE`.
ImapReadOptions imap_read_options(const Env& env, const Clock& clock);

// The first `limit` unseen messages of the INBOX (the server's order). Nothing and no connection
// when the configuration is not complete or names no IMAP host. Errors (the server unreachable,
// the TLS check failed, the login refused, a command refused, the time out) say what failed, with
// the credentials redacted. A message whose fetch the server refuses is kept with its UID only.
Result<std::vector<EmailMessage>> fetch_unseen_mail_headers(const EmailConfig& config, uint32_t limit,
                                                            const ImapReadOptions& options = {});

}  // namespace sivo::integrations
