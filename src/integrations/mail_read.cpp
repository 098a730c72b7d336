#include "integrations/mail_read.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/sigpipe_guard.h"
#include "core/text.h"
#include "integrations/mail_send.h"

namespace sivo::integrations {
namespace {

// A hostile or broken server cannot make one answer grow without bound.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection was closed";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Whether the host is an address literal (the certificate is then checked for that address).
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// An IMAP quoted string.
std::string imap_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One tagged answer: the untagged lines before it (literals inlined), the literals on their own,
// and the tagged line's status and text.
struct Answer {
  std::vector<std::string> lines;
  std::vector<std::string> literals;
  std::string status;  // "OK", "NO" or "BAD"
  std::string text;
};

class ImapSession {
 public:
  ImapSession(std::string host, uint16_t port, std::chrono::milliseconds limit, const Clock& clock)
      : host_(std::move(host)), port_(port), limit_(limit), clock_(clock), deadline_(clock.steady_now() + limit) {}
  ~ImapSession() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  Status connect(const ImapReadOptions& options) {
    const std::string where = fmt::format("{}:{}", host_, port_);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = options.connect_address ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const std::string target = options.connect_address.value_or(host_);
    const std::string service = std::to_string(port_);
    if (const int rc = ::getaddrinfo(target.c_str(), service.c_str(), &hints, &found); rc != 0)
      return fail(fmt::format("IMAP server {} could not be reached: {}", where, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, &::freeaddrinfo);
    std::string reason = "no address";
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, remaining_ms());
        int error = 0;
        socklen_t size = sizeof(error);
        if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
          rc = 0;
        } else {
          reason = rc == 0 ? "the connection timed out" : std::strerror(error != 0 ? error : errno);
          rc = -1;
        }
      } else if (rc != 0) {
        reason = std::strerror(errno);
      }
      if (rc == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) return fail(fmt::format("IMAP server {} could not be reached: {}", where, reason));

    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail("IMAP TLS could not be set up: " + openssl_reason());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    const int loaded = options.ca_file ? SSL_CTX_load_verify_locations(ctx_, options.ca_file->c_str(), nullptr)
                                       : SSL_CTX_set_default_verify_paths(ctx_);
    if (loaded != 1) return fail("IMAP TLS could not load its certificate authorities: " + openssl_reason());
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail("IMAP TLS could not be set up: " + openssl_reason());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (is_ip_literal(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
    }
    SSL_set_fd(ssl_, fd_);
    while (true) {
      const int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      const int why = SSL_get_error(ssl_, rc);
      if ((why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) && wait(why == SSL_ERROR_WANT_READ))
        continue;
      const long verified = SSL_get_verify_result(ssl_);
      const std::string detail = verified != X509_V_OK ? X509_verify_cert_error_string(verified)
                                 : remaining_ms() == 0 ? "the server did not answer in time"
                                                       : openssl_reason();
      return fail(fmt::format("IMAP TLS handshake with {} failed: {}", where, detail));
    }
    return {};
  }

  // The server's greeting: "* OK" (or PREAUTH); "* BYE" is a refusal.
  Status greeting() {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    if (line->starts_with("* OK") || line->starts_with("* PREAUTH")) return {};
    return fail("IMAP server refused the session: " + *line);
  }

  Result<Answer> command(std::string_view text) {
    // Each command has the whole limit for its answer.
    deadline_ = clock_.steady_now() + limit_;
    const std::string tag = fmt::format("s{}", ++tags_);
    if (auto sent = send(fmt::format("{} {}\r\n", tag, text)); !sent) return std::unexpected(sent.error());
    Answer answer;
    size_t total = 0;
    while (true) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      // A line ending in {N} is followed by N bytes taken as they are, then the rest of the line.
      std::string whole = *line;
      while (whole.ends_with('}')) {
        const size_t open = whole.rfind('{');
        if (open == std::string::npos) break;
        const std::string digits = whole.substr(open + 1, whole.size() - open - 2);
        if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), is_digit)) break;
        const size_t size = std::stoul(digits);
        if (total + size > kMaxAnswerBytes) return fail("IMAP server's answer is too large");
        auto literal = read_bytes(size);
        if (!literal) return std::unexpected(literal.error());
        total += size;
        answer.literals.push_back(*literal);
        auto rest = read_line();
        if (!rest) return std::unexpected(rest.error());
        whole += "\r\n" + *literal + *rest;
      }
      total += whole.size();
      if (total > kMaxAnswerBytes) return fail("IMAP server's answer is too large");
      if (whole.starts_with(tag + " ")) {
        const std::string_view rest = std::string_view(whole).substr(tag.size() + 1);
        const size_t space = rest.find(' ');
        answer.status = ascii_upper(rest.substr(0, space));
        answer.text = space == std::string_view::npos ? "" : std::string(text::trim(rest.substr(space + 1)));
        return answer;
      }
      if (whole.starts_with("* BYE")) return fail("IMAP server closed the session: " + whole.substr(2));
      answer.lines.push_back(std::move(whole));
    }
  }

 private:
  int remaining_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_.steady_now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // Waits until the socket can be read (or written) before the deadline.
  bool wait(bool for_read) {
    pollfd p{fd_, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
    const int left = remaining_ms();
    return left > 0 && ::poll(&p, 1, left) == 1;
  }

  Error timed_out() const {
    return Error{fmt::format("IMAP server {}:{} did not answer in time", host_, port_)};
  }

  Status send(std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int why = SSL_get_error(ssl_, n);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (!wait(why == SSL_ERROR_WANT_READ)) return std::unexpected(timed_out());
        continue;
      }
      return fail("IMAP connection failed: " + openssl_reason());
    }
    return {};
  }

  // More bytes into the buffer.
  Status fill() {
    char chunk[16384];
    while (true) {
      const int n = SSL_read(ssl_, chunk, sizeof(chunk));
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return {};
      }
      const int why = SSL_get_error(ssl_, n);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (!wait(why == SSL_ERROR_WANT_READ)) return std::unexpected(timed_out());
        continue;
      }
      if (why == SSL_ERROR_ZERO_RETURN) return fail("IMAP server closed the connection");
      return fail("IMAP connection failed: " + openssl_reason());
    }
  }

  Result<std::string> read_line() {
    while (true) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (buffer_.size() > kMaxAnswerBytes) return fail("IMAP server's answer is too large");
      if (auto more = fill(); !more) return std::unexpected(more.error());
    }
  }

  Result<std::string> read_bytes(size_t size) {
    while (buffer_.size() < size)
      if (auto more = fill(); !more) return std::unexpected(more.error());
    std::string bytes = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return bytes;
  }

  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds limit_;
  const Clock& clock_;
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  int tags_ = 0;
};

Error redacted(const Error& e, const EmailConfig& config) {
  return Error{redact_email_credentials(e.message, config)};
}

}  // namespace

std::vector<std::string> imap_search_numbers(std::string_view reply) {
  std::vector<std::string> numbers;
  for (std::string_view line : text::split_lines(reply)) {
    const size_t at = ascii_upper(line).find("SEARCH");
    if (at == std::string::npos) continue;
    std::string_view rest = line.substr(at + 6);
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      while (!word.empty() && !is_digit(word.front())) word.remove_prefix(1);
      while (!word.empty() && !is_digit(word.back())) word.remove_suffix(1);
      if (word.empty() || word == "0" || !std::all_of(word.begin(), word.end(), is_digit)) continue;
      numbers.emplace_back(word);
    }
  }
  return numbers;
}

std::string mail_header_value(std::string_view headers, std::string_view name) {
  const std::string wanted = text::ascii_lower(name) + ":";
  std::string last;
  std::optional<std::string> current;
  for (std::string_view line : text::split_lines(headers)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (current && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      const std::string_view more = text::trim(line);
      if (!current->empty() && !more.empty()) *current += ' ';
      *current += more;
      continue;
    }
    if (current) last = *std::exchange(current, std::nullopt);
    if (text::ascii_lower(line.substr(0, wanted.size())) == wanted)
      current = std::string(text::trim(line.substr(wanted.size())));
  }
  if (current) last = *current;
  return last;
}

EmailConfig email_config_from_request(const nlohmann::json& config) {
  static constexpr const char* kKeys[] = {"imap_host", "imap_port", "smtp_host",  "smtp_port", "username",
                                          "password",  "enabled",   "from_addr", "default_to"};
  nlohmann::json values[9];
  if (config.is_object()) {
    for (size_t i = 0; i < 9; ++i) {
      const auto it = config.find(kKeys[i]);
      if (it == config.end()) return {};
      values[i] = *it;
    }
  } else if (config.is_array() && config.size() == 9) {
    for (size_t i = 0; i < 9; ++i) values[i] = config[i];
  } else {
    return {};
  }
  for (size_t i : {0u, 2u, 4u, 5u, 7u, 8u})
    if (!values[i].is_string()) return {};
  for (size_t i : {1u, 3u}) {
    const auto& port = values[i];
    if (!port.is_number_integer() || port.get<int64_t>() < 0 || port.get<int64_t>() > 65535) return {};
  }
  if (!values[6].is_boolean()) return {};
  EmailConfig c;
  c.imap_host = values[0].get<std::string>();
  c.imap_port = values[1].get<int64_t>();
  c.smtp_host = values[2].get<std::string>();
  c.smtp_port = values[3].get<int64_t>();
  c.imap_user = c.smtp_user = values[4].get<std::string>();
  c.imap_password = c.smtp_password = values[5].get<std::string>();
  c.complete = values[6].get<bool>();
  c.from_addr = values[7].get<std::string>();
  c.default_to = values[8].get<std::string>();
  return c;
}

ImapReadOptions imap_read_options(const Env& env, const Clock& clock) {
  ImapReadOptions options;
  options.clock = &clock;
  options.ca_file = env::non_blank(env, "SIVO_IMAP_CA_FILE");
  return options;
}

Result<std::vector<EmailMessage>> fetch_unseen_mail_headers(const EmailConfig& config, uint32_t limit,
                                                            const ImapReadOptions& options) {
  std::vector<EmailMessage> messages;
  if (!config.complete || config.imap_host.empty()) return messages;
  if (config.imap_port < 1 || config.imap_port > 65535) return fail("IMAP port is not valid");
  if (config.imap_host.find_first_of("/@?#[] \t\r\n") != std::string::npos) return fail("IMAP host is not valid");
  // A line break or NUL would end the LOGIN command early and let the rest be read as another.
  for (const std::string* field : {&config.imap_user, &config.imap_password})
    if (field->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("the IMAP user name or password holds a line break");

  // The session's TLS writes go to a plain socket: a server that hangs up would raise SIGPIPE,
  // which ends the process, where it should fail the write. Blocked while the session (and its
  // closing alert) lasts.
  const SigpipeGuard no_sigpipe;
  ImapSession session(config.imap_host, static_cast<uint16_t>(config.imap_port), options.limit, *options.clock);
  if (auto ok = session.connect(options); !ok) return std::unexpected(redacted(ok.error(), config));
  if (auto ok = session.greeting(); !ok) return std::unexpected(redacted(ok.error(), config));
  auto login = session.command("LOGIN " + imap_quoted(config.imap_user) + " " + imap_quoted(config.imap_password));
  if (!login) return std::unexpected(redacted(login.error(), config));
  if (login->status != "OK")
    return std::unexpected(redacted(Error{"IMAP login failed: " + login->text}, config));
  // EXAMINE opens the mailbox read-only: no flag of any message can change in this session.
  auto opened = session.command("EXAMINE INBOX");
  if (!opened) return std::unexpected(redacted(opened.error(), config));
  if (opened->status != "OK")
    return std::unexpected(redacted(Error{"IMAP INBOX could not be opened: " + opened->text}, config));
  auto searched = session.command("UID SEARCH UNSEEN");
  if (!searched) return std::unexpected(redacted(searched.error(), config));
  if (searched->status != "OK")
    return std::unexpected(redacted(Error{"IMAP search failed: " + searched->text}, config));
  std::string search_text;
  for (const auto& line : searched->lines) search_text += line + "\n";
  std::vector<std::string> uids = imap_search_numbers(search_text);
  if (uids.size() > limit) uids.resize(limit);
  for (const std::string& uid : uids) {
    auto fetched = session.command("UID FETCH " + uid + " (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])");
    if (!fetched) return std::unexpected(redacted(fetched.error(), config));
    EmailMessage message{.uid = uid};
    if (fetched->status == "OK") {
      std::string headers;
      for (const auto& literal : fetched->literals) headers += literal;
      message.from = mail_header_value(headers, "From");
      message.subject = mail_header_value(headers, "Subject");
      message.date = mail_header_value(headers, "Date");
    }
    messages.push_back(std::move(message));
  }
  (void)session.command("LOGOUT");
  return messages;
}

}  // namespace sivo::integrations
