#include "operator/builder/bundles/node_bundle_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "operator/builder/bundles/node_entry_checks.h"
#include "operator/builder/bundles/node_package_checks.h"
#include "operator/code_checks/node_sources.h"
#include "operator/text/request/words.h"
#include "operator/verify/script_syntax.h"

namespace sivo::operator_::bundles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kEntryNames[] = {"server.js", "server.mjs", "server.cjs", "app.js",   "app.mjs",
                                            "app.cjs",   "main.js",    "main.mjs",   "main.cjs", "index.js",
                                            "index.mjs", "index.cjs"};
constexpr std::string_view kServerFrameworks[] = {"express", "koa", "connect", "fastify", "hapi"};
// The names a request handler's two parameters go by.
constexpr std::pair<std::string_view, std::string_view> kHandlerParams[] = {
    {"req", "res"}, {"request", "response"}, {"req", "response"}, {"request", "res"}};
constexpr size_t kSyntaxReportChars = 700;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_'; }

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string file_name(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

bool is_script(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == "js" || ext == "mjs" || ext == "cjs";
}

bool is_entry_name(std::string_view lower_name) { return std::ranges::find(kEntryNames, lower_name) != std::end(kEntryNames); }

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

std::optional<std::string> syntax_defect(const std::string& target, std::string_view name, std::string_view source,
                                         const Env& env) {
  auto failed = [&](std::string_view report) {
    return fmt::format("JavaScript syntax validation failed for {}: {}", name,
                       text::utf8_prefix_chars(text::trim(report), kSyntaxReportChars));
  };
  const std::optional<fs::path> node = find_program("node", env);
  if (!node) {
    if (auto error = verify::first_script_syntax_error(source, name))
      return failed(fmt::format("line {}: {}", error->line, error->message));
    return std::nullopt;
  }
  // node only parses the file here: nothing of it runs.
  ProcessSpec spec{.program = *node, .args = {"--check", target}, .allow_listed_env = true};
  spec.time_limit = std::chrono::seconds(30);
  auto ran = run_process(spec);
  if (!ran) return failed(ran.error().message);
  if (ran->timed_out) return failed("node --check timed out");
  if (ran->exit_code != 0) return failed(ran->err.empty() ? ran->out : ran->err);
  return std::nullopt;
}

std::optional<std::string> json_defect(std::string_view task, const std::vector<std::string>& deliverables,
                                       std::string_view lower_name, std::string_view text) {
  Result<json> parsed = parse_json(text);
  if (!parsed) return fmt::format("{} is not valid JSON: {}", lower_name, parsed.error().message);
  if (lower_name != "package.json") return std::nullopt;
  return node_package_json_defect(task, *parsed, deliverables);
}

}  // namespace

std::optional<std::string> node_entry_module_defect(std::string_view task_in, const std::vector<std::string>& deliverables,
                                                    const std::string& target, std::string_view entry_name,
                                                    std::string_view source) {
  const std::string task = text::ascii_lower(strip_operator_request_heading(task_in));
  if (!has(task, "requir")) return std::nullopt;
  const std::string stripped = code_checks::blank_js_comments(source);
  const std::string compact = without_space(code_checks::blank_js_comments_and_strings(source));
  for (const std::string& module : deliverables) {
    if (module == target || !is_script(module)) continue;
    const std::string lower = text::ascii_lower(file_name(module));
    const std::string named = "./" + lower;
    const std::string stem = "./" + text::ascii_lower(fs::path(file_name(module)).stem().string());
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

std::optional<std::string> validate_node_bundle_file(std::string_view task, const std::vector<std::string>& deliverables,
                                                     const std::string& target, const Env& env) {
  const std::string name = file_name(target);
  const std::string lower_name = text::ascii_lower(name);
  const std::string ext = lower_extension(target);
  if (ext != "json" && !is_script(target)) return "unsupported Node bundle file type: " + lower_name;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return fmt::format("could not read {}: {}", lower_name, "No such file or directory");
  std::ifstream in(target, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in && !in.eof()) return fmt::format("could not read {}: the read did not complete", lower_name);
  if (ext == "json") return json_defect(task, deliverables, lower_name, text);
  if (is_entry_name(lower_name)) {
    if (auto port = node_entry_port_defect(task, name, text)) return port;
    if (auto modules = node_entry_module_defect(task, deliverables, target, name, text)) return modules;
  }
  return syntax_defect(target, lower_name, text, env);
}

}  // namespace sivo::operator_::bundles
