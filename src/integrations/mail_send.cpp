#include "integrations/mail_send.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>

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

std::string rfc5322_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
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

std::string compose_plain_mail(std::string_view from, std::string_view to, std::string_view subject,
                               std::string_view body, std::string_view date) {
  const std::string subject_field =
      is_ascii(subject) ? std::string(subject) : fmt::format("=?UTF-8?B?{}?=", base64_encode(subject));
  std::string mail = fmt::format(
      "Date: {}\r\nFrom: <{}>\r\nTo: <{}>\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
      date, from, to, subject_field);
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
                           std::string_view body) {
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
  const std::string mail = compose_plain_mail(from, recipient, subject, body, rfc5322_now());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("SMTP send failed: could not start the mail client");
  const std::string mail_from = fmt::format("<{}>", from);
  const std::string rcpt = fmt::format("<{}>", recipient);
  curl_slist* recipients = curl_slist_append(nullptr, rcpt.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients_held(recipients,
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
  const CURLcode done = curl_easy_perform(h);
  if (done != CURLE_OK)
    return fail(fmt::format("SMTP send failed: {}", error[0] ? error : curl_easy_strerror(done)));
  return {};
}

}  // namespace sivo::integrations
