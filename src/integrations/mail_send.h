// Sending one plain-text mail over SMTP in process (libcurl): "smtps" on port 465, otherwise SMTP
// with STARTTLS required, except towards a loopback mail server (a local relay or test sink),
// where STARTTLS is used when offered. No line break may enter a header from the recipient, the
// subject or the sender, and the password never reaches a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "integrations/integration_settings.h"

namespace sivo::integrations {

// The mail as sent: Date, Message-ID, From, To, Subject (RFC 2047 encoded when not ASCII), MIME
// headers, then the body with CRLF line ends. `date` is an RFC 5322 date text, `message_id` the
// "<...@...>" identifier.
std::string compose_plain_mail(std::string_view from, std::string_view to, std::string_view subject,
                               std::string_view body, std::string_view date, std::string_view message_id);

// A new "<32 hex digits@domain>" identifier, the domain taken from the sender's address
// ("sivora.local" when it has none).
std::string new_message_id(std::string_view from);

// The text with every occurrence of the mail passwords (SMTP and IMAP), then of the user names,
// shown as "[redacted]".
std::string redact_email_credentials(std::string_view text, const EmailConfig& config);

// How the mail connection is made beyond the account's settings.
struct SmtpSendOptions {
  // A PEM file of certificate authorities trusted in place of the system's (a private mail
  // server's own CA); certificates and host names are checked either way.
  std::optional<std::string> ca_file;
  // libcurl "CONNECT_TO" entries ("host:port:connect-host:connect-port"): the mail server's name
  // and port stay what the certificate and the TLS mode are checked against, while the connection
  // goes to another address.
  std::vector<std::string> connect_to;
};

// The options the node's settings give: `SIVO_SMTP_CA_FILE` (trimmed, when not blank).
SmtpSendOptions smtp_send_options(const Env& env);

// Sends the mail (blocking: callers run it on a blocking worker), dated on `clock`. Errors: "Email not
// enabled" (no complete configuration), "SMTP host is not configured", a refusal of a line break in a header
// field, or the SMTP failure as libcurl tells it, with the credentials redacted.
Status run_send_email_tool(const EmailConfig& config, std::string_view recipient, std::string_view subject,
                           std::string_view body, const Clock& clock, const SmtpSendOptions& options = {});

}  // namespace sivo::integrations
