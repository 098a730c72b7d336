#include "operator/builder/bundles/node_entry_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/text.h"
#include "operator/code_checks/node_sources.h"
#include "operator/text/request/words.h"

namespace sivo::operator_::bundles {
namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_'; }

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

constexpr std::string_view kServerFrameworks[] = {"express", "koa", "connect", "fastify", "hapi"};
// The names a request handler's two parameters go by.
constexpr std::pair<std::string_view, std::string_view> kHandlerParams[] = {
    {"req", "res"}, {"request", "response"}, {"req", "response"}, {"request", "res"}};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_script(const std::string& path) {
  std::string ext = text::ascii_lower(std::filesystem::path(path).extension().string());
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

std::string file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// `text` begins with `token` as a whole word.
bool starts_with_token(std::string_view text, std::string_view token) {
  return !token.empty() && text.starts_with(token) && (text.size() == token.size() || !ident_char(text[token.size()]));
}

// `text` from after the first `opening` up to the next `stop` (the rest when none); none when the
// opening is absent.
std::optional<std::string_view> after_until(std::string_view text, std::string_view opening, std::string_view stop) {
  const size_t at = text.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + opening.size());
  return stop.empty() ? rest : rest.substr(0, rest.find(stop));
}

// The statements of the code: the text between semicolons and line ends.
std::vector<std::string> statements_of(std::string_view code) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= code.size(); ++i)
    if (i == code.size() || code[i] == ';' || code[i] == '\n') {
      if (std::string_view piece = text::trim(code.substr(start, i - start)); !piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  return out;
}

// The handler passed to createServer inline, by its two parameters, calls the binding.
bool inline_handler_calls(std::string_view compact, std::string_view binding) {
  for (const auto& [a, b] : kHandlerParams) {
    const std::string pa(a), pb(b);
    for (const std::string& opening :
         {"createServer((" + pa + "," + pb + ")=>", "createServer(async(" + pa + "," + pb + ")=>",
          "createServer(function(" + pa + "," + pb + "){", "createServer(asyncfunction(" + pa + "," + pb + "){"})
      if (auto body = after_until(compact, opening, ".listen(");
          body && code_checks::contains_standalone_call(*body, binding, a, b))
        return true;
  }
  return false;
}

// A named handler H handed to createServer(H) calls the binding.
bool named_handler_calls(std::string_view compact, std::string_view binding) {
  constexpr std::string_view kCreate = "createServer(";
  for (size_t at = compact.find(kCreate); at != std::string_view::npos; at = compact.find(kCreate, at + 1)) {
    const std::string_view rest = compact.substr(at + kCreate.size());
    size_t n = 0;
    while (n < rest.size() && ident_char(rest[n])) ++n;
    if (n == 0 || n >= rest.size() || rest[n] != ')') continue;
    const std::string handler(rest.substr(0, n));
    for (const auto& [a, b] : kHandlerParams) {
      const std::string params = "(" + std::string(a) + "," + std::string(b) + ")";
      for (const std::string& definition :
           {"const" + handler + "=" + params + "=>", "let" + handler + "=" + params + "=>",
            "var" + handler + "=" + params + "=>", "const" + handler + "=async" + params + "=>",
            "let" + handler + "=async" + params + "=>", "var" + handler + "=async" + params + "=>",
            "function" + handler + params + "{", "asyncfunction" + handler + params + "{"})
        if (auto body = after_until(compact, definition, ";");
            body && code_checks::contains_standalone_call(*body, binding, a, b))
          return true;
    }
  }
  return false;
}

// A framework application that is served mounts the binding as its middleware.
bool framework_mounts(std::string_view stripped, std::string_view compact, std::string_view binding) {
  std::vector<std::string> frameworks;
  for (std::string_view framework : kServerFrameworks)
    if (auto site = code_checks::find_local_require(stripped, framework); site && site->binding)
      frameworks.push_back(*site->binding);
  if (frameworks.empty()) return false;
  for (const std::string& app : code_checks::factory_bindings(statements_of(stripped), frameworks)) {
    if (!has(compact, app + ".listen(") && !has(compact, "createServer(" + app + ")")) continue;
    const std::optional<std::string_view> mounted = after_until(compact, app + ".use(", ";");
    if (!mounted) continue;
    if (starts_with_token(*mounted, binding)) return true;
    const size_t comma = mounted->find(',');
    if (comma != std::string_view::npos && starts_with_token(mounted->substr(comma + 1), binding)) return true;
  }
  return false;
}

// A server variable takes the binding as its request listener.
bool server_listens_with(std::string_view stripped, std::string_view binding) {
  const std::string tight = without_space(stripped);
  for (const std::string& server : code_checks::http_server_bindings(statements_of(stripped)))
    for (std::string_view method : {".on(", ".addListener("})
      for (std::string_view quote : {"'", "\"", "`"})
        if (has(tight, server + std::string(method) + std::string(quote) + "request" + std::string(quote) + "," +
                           std::string(binding) + ")"))
          return true;
  return false;
}

}  // namespace

bool listens_on(std::string_view code, std::string_view token) {
  constexpr std::string_view kListen = ".listen(";
  for (size_t at = code.find(kListen); at != std::string_view::npos; at = code.find(kListen, at + 1)) {
    const std::string_view rest = code.substr(at + kListen.size());
    if (rest.starts_with(token) && (rest.size() == token.size() || !ident_char(rest[token.size()]))) return true;
  }
  return false;
}

std::optional<std::string> node_entry_port_defect(std::string_view task, std::string_view entry_name,
                                                  std::string_view source) {
  const std::string lower_task = text::ascii_lower(task);
  if (lower_task.find("process.env.port") == std::string::npos) return std::nullopt;
  const std::string port_code = text::ascii_lower(without_space(code_checks::blank_js_comments_and_strings(source)));
  for (std::string_view direct : {"process.env.port", "number(process.env.port", "parseint(process.env.port"})
    if (listens_on(port_code, direct)) return std::nullopt;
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
      if (plain_name(name) && listens_on(port_code, name)) return std::nullopt;
    }
  }
  return fmt::format(
      "Node entry contract: {} must pass process.env.PORT (or a variable derived from it) to listen() exactly as "
      "requested",
      entry_name);
}

std::optional<std::string> node_entry_module_defect(std::string_view task_in, const std::vector<std::string>& deliverables,
                                                    const std::string& target, std::string_view entry_name,
                                                    std::string_view source) {
  const std::string task = text::ascii_lower(task_in);
  if (!has(task, "requir")) return std::nullopt;
  const std::string stripped = code_checks::blank_js_comments(source);
  const std::string compact = without_space(code_checks::blank_js_comments_and_strings(source));
  for (const std::string& module : deliverables) {
    if (module == target || !is_script(module)) continue;
    const std::string lower = text::ascii_lower(file_name(module));
    const std::string named = "./" + lower;
    const std::string stem = "./" + text::ascii_lower(std::filesystem::path(file_name(module)).stem().string());
    if (!has(task, named) && !has(task, stem)) continue;
    const std::optional<code_checks::RequireSite> site = code_checks::find_local_require(stripped, named);
    if (!site) return fmt::format("Node entry contract: {} must require the declared local module {}", entry_name, named);
    bool delegates = false;
    if (!site->binding) {
      // The module's export is handed straight to the server: createServer(require('./routes')).
      delegates = without_space(code_checks::blank_js_comments_and_strings(stripped.substr(0, site->start)))
                      .ends_with("createServer(");
    } else {
      const std::string& binding = *site->binding;
      const std::optional<std::string_view> served = after_until(compact, "createServer(", "");
      delegates = (served && starts_with_token(*served, binding)) || inline_handler_calls(compact, binding) ||
                  named_handler_calls(compact, binding) || framework_mounts(stripped, compact, binding) ||
                  server_listens_with(stripped, binding);
    }
    if (!delegates)
      return fmt::format(
          "Node entry contract: {} requires {} but never delegates requests to it; pass its handler to "
          "http.createServer/app.use or invoke it with req/res",
          entry_name, named);
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::bundles
