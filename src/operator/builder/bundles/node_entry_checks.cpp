#include "operator/builder/bundles/node_entry_checks.h"

#include <fmt/format.h>

#include <cctype>

#include "core/text.h"
#include "operator/code_checks/node_sources.h"
#include "operator/text/request/words.h"

namespace sivo::operator_::bundles {
namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_'; }

std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The first whole-word occurrence of `token` in `s`: not after a word character or ".", not
// before a word character.
size_t whole_token(std::string_view s, std::string_view token) {
  for (size_t at = s.find(token); at != std::string_view::npos; at = s.find(token, at + 1)) {
    const bool before_ok = at == 0 || (!ident_char(s[at - 1]) && s[at - 1] != '.');
    const size_t end = at + token.size();
    if (before_ok && (end >= s.size() || !ident_char(s[end]))) return at;
  }
  return std::string_view::npos;
}

bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ident_char(c)) return false;
  return true;
}

}  // namespace

bool listen_passes_token(std::string_view code, std::string_view token) {
  constexpr std::string_view kListen = ".listen(";
  for (size_t at = code.find(kListen); at != std::string_view::npos; at = code.find(kListen, at + 1)) {
    const std::string_view rest = code.substr(at + kListen.size());
    if (rest.starts_with(token) && (rest.size() == token.size() || !ident_char(rest[token.size()]))) return true;
  }
  return false;
}

std::optional<std::string> node_entry_port_defect(std::string_view task, std::string_view entry_name,
                                                  std::string_view source) {
  const std::string lower_task = text::ascii_lower(strip_operator_request_heading(task));
  if (lower_task.find("process.env.port") == std::string::npos) return std::nullopt;
  const std::string port_code = text::ascii_lower(without_space(code_checks::blank_js_comments_and_strings(source)));
  for (std::string_view direct : {"process.env.port", "number(process.env.port", "parseint(process.env.port"})
    if (listen_passes_token(port_code, direct)) return std::nullopt;
  // A variable declared from the port: "const port = process.env.PORT || 3000" and listen(port).
  const std::string stripped = code_checks::blank_js_comments(source);
  size_t start = 0;
  while (start <= stripped.size()) {
    size_t end = stripped.find(';', start);
    if (end == std::string::npos) end = stripped.size();
    const std::string statement = text::ascii_lower(std::string_view(stripped).substr(start, end - start));
    start = end + 1;
    const size_t at = whole_token(statement, "process.env.port");
    if (at == std::string::npos) continue;
    const std::string_view before = std::string_view(statement).substr(0, at);
    const size_t eq = before.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view left = text::trim(before.substr(0, eq));
    for (std::string_view keyword : {"const ", "let ", "var "}) {
      if (!left.starts_with(keyword)) continue;
      const std::string_view name = text::trim(left.substr(keyword.size()));
      if (plain_name(name) && listen_passes_token(port_code, name)) return std::nullopt;
    }
  }
  return fmt::format(
      "Node entry contract: {} must pass process.env.PORT (or a variable derived from it) to listen() exactly as "
      "requested",
      entry_name);
}

}  // namespace sivo::operator_::bundles
