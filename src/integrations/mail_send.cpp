#include "integrations/mail_send.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <random>

#include "core/base64.h"
#include "core/text.h"

namespace sivo::integrations {
namespace {

constexpr long kConnectSeconds = 15;
constexpr long kTotalSeconds = 60;

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

std::string rfc5322_date(std::chrono::system_clock::time_point at) {
  const std::time_t now = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

// Hands the composed mail to libcurl piece by piece.
struct Upload {
  std::string_view rest;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->rest.size());
  std::copy_n(upload->rest.data(), n, buffer);
  upload->rest.remove_prefix(n);
  return n;
}

}  // namespace

std::string new_message_id(std::string_view from) {
  std::random_device random;
  std::string id = "<";
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", random());
  const size_t at = from.rfind('@');
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : text::trim(from.substr(at + 1));
  id += "@";
  id += domain.empty() || domain.find_first_of("<> \t") != std::string_view::npos
            ? std::string_view("sivora.local")
            : domain;
  return id + ">";
}

std::string redact_email_credentials(std::string_view text, const EmailConfig& config) {
  std::string out(text);
  auto mask = [&out](const std::string& secret) {
    if (secret.empty()) return;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10)) {
      out.replace(at, secret.size(), "[redacted]");
    }
  };
  mask(config.smtp_password);
  mask(config.imap_password);
  mask(config.smtp_user);
  mask(config.imap_user);
  return out;
}

SmtpSendOptions smtp_send_options(const Env& env) {
  SmtpSendOptions options;
  options.ca_file = env::non_blank(env, "SIVO_SMTP_CA_FILE");
  return options;
}

std::string compose_plain_mail(std::string_view from, std::string_view to, std::string_view subject,
                               std::string_view body, std::string_view date, std::string_view message_id) {
  const std::string subject_field =
      is_ascii(subject) ? std::string(subject) : fmt::format("=?UTF-8?B?{}?=", base64_encode(subject));
  std::string mail = fmt::format(
      "Date: {}\r\nMessage-ID: {}\r\nFrom: <{}>\r\nTo: <{}>\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
      date, message_id, from, to, subject_field);
  // Every line ends in CRLF; a lone CR or LF of the body becomes one.
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      mail += "\r\n";
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      mail += "\r\n";
    } else {
      mail += c;
    }
  }
  if (!mail.ends_with("\r\n")) mail += "\r\n";
  return mail;
}

Status run_send_email_tool(const EmailConfig& config, std::string_view recipient, std::string_view subject,
                           std::string_view body, const Clock& clock, const SmtpSendOptions& options) {
  if (!config.complete) return fail("Email not enabled");
  if (config.smtp_host.empty()) return fail("SMTP host is not configured");
  const std::string from = config.from_addr.empty() ? config.smtp_user : config.from_addr;
  if (has_line_break(recipient) || has_line_break(subject) || has_line_break(from))
    return fail("a line break is not allowed in the recipient, the subject or the sender");
  if (text::trim(recipient).empty()) return fail("no recipient");
  if (config.smtp_host.find_first_of("/@?#\r\n \t") != std::string::npos)
    return fail("SMTP host is not valid");

  const bool implicit_tls = config.smtp_port == 465;
  const std::string host =
      config.smtp_host.find(':') != std::string::npos && !config.smtp_host.starts_with("[")
          ? "[" + config.smtp_host + "]"
          : config.smtp_host;
  const std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", host, config.smtp_port);
  const std::string mail = compose_plain_mail(from, recipient, subject, body,
                                              rfc5322_date(clock.system_now()), new_message_id(from));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("SMTP send failed: could not start the mail client");
  const std::string mail_from = fmt::format("<{}>", from);
  const std::string rcpt = fmt::format("<{}>", recipient);
  curl_slist* recipients = curl_slist_append(nullptr, rcpt.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients_held(recipients,
                                                                              &curl_slist_free_all);
  curl_slist* connect_to = nullptr;
  for (const auto& entry : options.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_held(connect_to,
                                                                              &curl_slist_free_all);
  Upload upload{mail};
  char error[CURL_ERROR_SIZE] = {0};

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_USE_SSL,
      implicit_tls ? static_cast<long>(CURLUSESSL_ALL)
                   : static_cast<long>(is_loopback_host(config.smtp_host) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_USERNAME, config.smtp_user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, config.smtp_password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Certificates and host names are always checked; a private CA is trusted only through the
  // setting, never by turning the checks off.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  const CURLcode done = curl_easy_perform(h);
  if (done != CURLE_OK)
    return fail(redact_email_credentials(
        fmt::format("SMTP send failed: {}", error[0] ? error : curl_easy_strerror(done)), config));
  return {};
}

}  // namespace sivo::integrations
