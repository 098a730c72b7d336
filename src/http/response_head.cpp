#include "http/response_head.h"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "core/log.h"
#include "core/text.h"

namespace sivo::http {
namespace {

// The characters of an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool breaks_line(std::string_view value) {
  for (const char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

void append_number(std::string& out, uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

bool is_transport_header(std::string_view name) {
  return text::ascii_iequals(name, "content-length") || text::ascii_iequals(name, "transfer-encoding") ||
         text::ascii_iequals(name, "connection");
}

bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

std::string safe_header_value(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  if (is_transport_header(name)) return;
  if (!is_header_token(name)) {
    log::err("[Sivo Server] dropped a response header with an invalid name");
    return;
  }
  out += name;
  out += ": ";
  if (breaks_line(value))
    out += safe_header_value(value);
  else
    out += value;
  out += "\r\n";
}

std::string response_head(const Response& response, unsigned version, bool keep_alive,
                          std::optional<uint64_t> content_length) {
  namespace bhttp = boost::beast::http;
  // The head's size told before it is written, so the text is allocated once: the status line,
  // each header line ("name: value\r\n"), the connection and length lines and the blank line
  // take less than the sum below.
  size_t size = 128;
  if (const auto* frozen = response.headers.frozen()) size += frozen->lines.size();
  for (const auto& [name, value] : response.headers.own_items()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_number(out, static_cast<uint64_t>(response.status));
  out += ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(response.status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (const auto* frozen = response.headers.frozen()) out += frozen->lines;
  for (const auto& [name, value] : response.headers.own_items()) append_header_line(out, name, value);
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (content_length) {
    out += "Content-Length: ";
    append_number(out, *content_length);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace sivo::http
