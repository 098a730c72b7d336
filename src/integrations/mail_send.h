// Sending one plain-text mail over SMTP in process (libcurl): "smtps" on port 465, otherwise SMTP
// with STARTTLS required, except towards a loopback mail server (a local relay or test sink),
// where STARTTLS is used when offered. No line break may enter a header from the recipient, the
// subject or the sender, and the password never reaches a log.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "integrations/integration_settings.h"

namespace sivo::integrations {

// The mail as sent: Date, From, To, Subject (RFC 2047 encoded when not ASCII), MIME headers, then
// the body with CRLF line ends. `date` is an RFC 5322 date text.
std::string compose_plain_mail(std::string_view from, std::string_view to, std::string_view subject,
                               std::string_view body, std::string_view date);

// Sends the mail (blocking: callers run it on a blocking worker). Errors: "Email not enabled"
// (no complete configuration), "SMTP host is not configured", a refusal of a line break in a
// header field, or the SMTP failure as libcurl tells it.
Status run_send_email_tool(const EmailConfig& config, std::string_view recipient, std::string_view subject,
                           std::string_view body);

}  // namespace sivo::integrations
