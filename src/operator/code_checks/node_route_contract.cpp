#include "operator/code_checks/node_route_contract.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "operator/code_checks/node_sources.h"
#include "operator/text/candidate_scores.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

// The maximal runs of decimal digits of the text, in order.
std::vector<std::string_view> digit_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    runs.push_back(text.substr(start, i - start));
  }
  return runs;
}

std::optional<uint16_t> three_digit_status(std::string_view run) {
  if (run.size() != 3) return std::nullopt;
  return static_cast<uint16_t>((run[0] - '0') * 100 + (run[1] - '0') * 10 + (run[2] - '0'));
}

std::string_view trim_chars(std::string_view word, std::string_view chars) {
  while (!word.empty() && chars.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && chars.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

std::string_view trim_non_letters(std::string_view word) {
  while (!word.empty() && !is_letter(word.front())) word.remove_prefix(1);
  while (!word.empty() && !is_letter(word.back())) word.remove_suffix(1);
  return word;
}

std::optional<std::string> declared_get_route(std::string_view request) {
  const std::vector<std::string_view> words = blank_separated_words(request);
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    if (!text::ascii_iequals(trim_non_letters(words[w]), "get")) continue;
    const std::string_view path = trim_chars(words[w + 1], "\"'`(),:;[]");
    if (path.starts_with("/")) return std::string(path);
  }
  return std::nullopt;
}

std::optional<uint16_t> expected_status(std::string_view lower) {
  for (std::string_view phrase : {"status code exactly", "http status exactly", "status exactly",
                                  "return http", "status code", "http status", "http "}) {
    const size_t at = lower.find(phrase);
    if (at == std::string_view::npos) continue;
    for (std::string_view run : digit_runs(lower.substr(at + phrase.size())))
      if (auto status = three_digit_status(run)) return status;
  }
  return std::nullopt;
}

// The body bound to the route: after " for get <route>", the text after the next "exactly " up to
// the end of its clause (a ".", "," or ";" or a line break), used only when it holds something.
std::optional<std::string> route_bound_body(std::string_view request, std::string_view lower,
                                            std::string_view route) {
  const std::string mention = " for get " + text::ascii_lower(route);
  const size_t at = lower.find(mention);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t exactly = lower.find("exactly ", at + mention.size());
  if (exactly == std::string_view::npos) return std::nullopt;
  std::string_view rest = request.substr(exactly + 8);
  // A quoted value ends at its closing mark; a bare one at the end of its clause.
  std::string_view value;
  rest = text::trim(rest);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`')) {
    const size_t close = rest.find(rest.front(), 1);
    value = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    const size_t end = rest.find_first_of(".\n");
    value = rest.substr(0, end);
  }
  value = text::trim(value);
  if (value.empty() || value.find_first_of(",;\n") != std::string_view::npos) return std::nullopt;
  value = trim_chars(value, "\"'`");
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<uint16_t> other_route_status(std::string_view lower) {
  const size_t at = lower.find("for every other route");
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at > 80 ? at - 80 : 0;
  std::optional<uint16_t> last;
  for (std::string_view run : digit_runs(lower.substr(from, at - from)))
    if (auto status = three_digit_status(run)) last = status;
  return last;
}

std::string file_name_of(std::string_view module) {
  const size_t slash = module.rfind('/');
  return std::string(slash == std::string_view::npos ? module : module.substr(slash + 1));
}

std::string stem_of(std::string_view module) {
  const std::string name = file_name_of(module);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::optional<std::string> handler_module(std::string_view request, std::string_view lower) {
  const bool asked =
      (lower.find("delegat") != std::string_view::npos && lower.find("request") != std::string_view::npos) ||
      lower.find("request handler") != std::string_view::npos ||
      lower.find("handler module") != std::string_view::npos ||
      lower.find("route handler") != std::string_view::npos;
  if (!asked) return std::nullopt;
  const std::vector<std::string> modules = required_relative_modules(request);
  std::optional<std::string> best;
  int best_score = 0;
  for (const auto& module : modules) {
    const std::string name = text::ascii_lower(file_name_of(module));
    const std::string stem = text::ascii_lower(stem_of(module));
    const int score = handler_mention_score(lower, name, stem);
    // Among equal scores the module named later wins.
    if (score > 0 && score >= best_score) {
      best = module;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> required_relative_modules(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::vector<std::string> modules;
  constexpr std::string_view kRequire = "require";
  for (size_t at = lower.find(kRequire); at != std::string::npos; at = lower.find(kRequire, at + 1)) {
    if (at > 0 && is_alnum(lower[at - 1])) continue;
    size_t i = at + kRequire.size();
    if (i < lower.size() && (is_alnum(lower[i]) || lower[i] == '_' || lower[i] == '$')) continue;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '(')) ++i;
    if (i >= lower.size() || (lower[i] != '"' && lower[i] != '\'')) continue;
    const size_t close = request.find(request[i], i + 1);
    if (close == std::string_view::npos) continue;
    std::string module(text::trim(request.substr(i + 1, close - i - 1)));
    std::replace(module.begin(), module.end(), '\\', '/');
    if (!module.starts_with("./") && !module.starts_with("../")) continue;
    if (std::find(modules.begin(), modules.end(), module) == modules.end())
      modules.push_back(std::move(module));
  }
  return modules;
}

std::optional<BackendRouteContract> read_node_route_contract(std::string_view core_request) {
  std::optional<std::string> route = declared_get_route(core_request);
  if (!route) return std::nullopt;
  const std::string lower = text::ascii_lower(core_request);
  BackendRouteContract contract;
  contract.status = expected_status(lower);
  contract.body = route_bound_body(core_request, lower, *route);
  if (!contract.body)
    contract.body =
        extract_value_after_keyword(core_request,
                                    {"body exactly", "exact body", "returning exactly", "returns exactly",
                                     "responding with exactly", "responds with exactly", "returning"},
                                    true);
  contract.content_type = extract_value_after_keyword(
      core_request, {"content-type exactly", "content type exactly", "content-type", "content type"}, false);
  contract.other_status = other_route_status(lower);
  contract.handler_module = handler_module(core_request, lower);
  contract.route = std::move(*route);
  return contract;
}

}  // namespace sivo::operator_::code_checks
