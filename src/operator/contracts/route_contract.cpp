#include "operator/contracts/route_contract.h"

#include <fmt/format.h>

#include "core/text.h"
#include "operator/contracts/quoting.h"
#include "operator/contracts/spec_lookups.h"

namespace sivo::operator_::contracts {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::optional<std::string> quoted_route(std::string_view request) {
  size_t i = 0;
  while (i < request.size()) {
    const char q = request[i];
    if (q != '"' && q != '\'' && q != '`') {
      ++i;
      continue;
    }
    const size_t close = request.find(q, i + 1);
    const std::string_view inner =
        request.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    if (inner.starts_with('/') && inner.size() >= 2 && std::ranges::none_of(inner, is_blank))
      return std::string(inner);
    if (close == std::string_view::npos) break;
    i = close + 1;
  }
  return std::nullopt;
}

bool is_value_char(char c) {
  return is_identifier_char(c) || std::string_view("\t\n\f\r \"'(),-.").find(c) != std::string_view::npos;
}

std::optional<std::string> returned_value(std::string_view request, const std::string& lower) {
  const size_t at = lower.find("returns");
  std::string_view rest = request.substr(at + 7);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (!rest.starts_with('(')) return std::nullopt;
  int depth = 0;
  size_t end = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '(') ++depth;
    if (rest[i] == ')' && --depth == 0) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text::trim(rest.substr(0, end + 1));
  if (!value.starts_with('(') || !value.ends_with(')') || value.find(',') == std::string_view::npos)
    return std::nullopt;
  if (!std::ranges::all_of(value, is_value_char)) return std::nullopt;
  return std::string(value);
}

std::string app_object(std::string_view request) {
  const size_t at = request.find(".handle(");
  if (at == std::string_view::npos) return "app";
  size_t start = at;
  while (start > 0 && is_identifier_char(request[start - 1])) --start;
  return start == at ? "app" : std::string(request.substr(start, at - start));
}

bool is_file_char(char c) { return is_identifier_char(c) || c == '-' || c == '.'; }

// A reader of plain Python literals: quoted texts, numbers, True, False, None and tuples of them.
// Anything else (a name, a call, an attribute) is refused, so that a value the request writes can
// go into a handler's source without running anything.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view s) : s_(s) {}

  bool whole_tuple() {
    skip();
    if (at_ >= s_.size() || s_[at_] != '(') return false;
    if (!value(0)) return false;
    skip();
    return at_ == s_.size();
  }

 private:
  void skip() {
    while (at_ < s_.size() && is_blank(s_[at_])) ++at_;
  }

  bool value(int depth) {
    if (depth > 32) return false;
    skip();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '(') return tuple(depth);
    if (c == '"' || c == '\'') {
      const size_t close = s_.find(c, at_ + 1);
      if (close == std::string_view::npos) return false;
      at_ = close + 1;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    size_t end = at_;
    while (end < s_.size() && is_identifier_char(s_[end])) ++end;
    const std::string_view word = s_.substr(at_, end - at_);
    if (word != "True" && word != "False" && word != "None") return false;
    at_ = end;
    return true;
  }

  bool number() {
    if (s_[at_] == '-') ++at_;
    const size_t start = at_;
    bool dot = false;
    while (at_ < s_.size() && ((s_[at_] >= '0' && s_[at_] <= '9') || (s_[at_] == '.' && !dot))) {
      dot = dot || s_[at_] == '.';
      ++at_;
    }
    return at_ > start && s_[start] != '.' && (at_ >= s_.size() || !is_identifier_char(s_[at_]));
  }

  bool tuple(int depth) {
    ++at_;  // "("
    skip();
    if (at_ < s_.size() && s_[at_] == ')') {
      ++at_;
      return true;
    }
    while (true) {
      if (!value(depth + 1)) return false;
      skip();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ')') {
        ++at_;
        return true;
      }
      if (s_[at_] != ',') return false;
      ++at_;
      skip();
      if (at_ < s_.size() && s_[at_] == ')') {
        ++at_;
        return true;
      }
    }
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<std::string> file_after_phrase(std::string_view text, std::string_view phrase) {
  const size_t at = text::ascii_lower(text).find(text::ascii_lower(phrase));
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + phrase.size());
  constexpr std::string_view kSplit = "():,;";
  constexpr std::string_view kTrim = "\"'`,.:;";
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (is_blank(rest[i]) || kSplit.find(rest[i]) != std::string_view::npos)) ++i;
    size_t end = i;
    while (end < rest.size() && !is_blank(rest[end]) && kSplit.find(rest[end]) == std::string_view::npos) ++end;
    std::string_view piece = rest.substr(i, end - i);
    while (!piece.empty() && kTrim.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
    while (!piece.empty() && kTrim.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
    if (piece.ends_with(".py") && std::ranges::all_of(piece, is_file_char)) return std::string(piece);
    i = end;
  }
  return std::nullopt;
}

std::optional<RouteContract> check_route_contract(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find(" route") == std::string::npos || lower.find("@route") == std::string::npos ||
      lower.find("returns") == std::string::npos)
    return std::nullopt;
  std::optional<std::string> route = quoted_route(request);
  if (!route) return std::nullopt;
  std::optional<std::string> value = returned_value(request, lower);
  if (!value) return std::nullopt;
  std::optional<std::string> file = file_after_phrase(request, "declared in");
  if (!file) file = file_after_phrase(request, "in");
  if (!file) return std::nullopt;
  return RouteContract{.file = std::move(*file),
                       .app = app_object(request),
                       .route = std::move(*route),
                       .returns = std::move(*value),
                       .decorator = "route"};
}

RouteSegments::RouteSegments(std::string_view route) {
  while (true) {
    const size_t slash = route.find('/');
    segments_.push_back(route.substr(0, slash));
    if (slash == std::string_view::npos) break;
    route.remove_prefix(slash + 1);
  }
}

std::optional<std::string> RouteSegments::next() {
  while (at_ < segments_.size() && segments_[at_].empty()) ++at_;
  if (at_ == segments_.size()) return std::nullopt;
  std::string part(segments_[at_++]);
  for (char& c : part)
    if (!is_identifier_char(c) || c == '_') c = '_';
  return part;
}

std::optional<std::string> route_handler_name(std::string_view route) {
  RouteSegments segments(route);
  std::string name;
  while (std::optional<std::string> part = segments.next()) {
    if (!name.empty()) name += '_';
    name += *part;
  }
  if (name.empty()) return std::nullopt;
  name = text::ascii_lower(name);
  if (name.front() >= '0' && name.front() <= '9') name.insert(name.begin(), '_');
  return name;
}

bool is_literal_tuple(std::string_view value) { return LiteralReader(value).whole_tuple(); }

bool declares_route(std::string_view text, const RouteContract& contract) {
  const std::string single = fmt::format("@{}('{}')", contract.decorator, contract.route);
  const std::string dbl = fmt::format("@{}(\"{}\")", contract.decorator, contract.route);
  return text.find(single) != std::string_view::npos || text.find(dbl) != std::string_view::npos;
}

std::optional<std::string> route_probe_script(const RouteContract& contract) {
  const std::string_view file = contract.file;
  if (!file.ends_with(".py")) return std::nullopt;
  const std::string_view stem = file.substr(0, file.size() - 3);
  if (!is_identifier(stem) || !is_identifier(contract.app) || !is_literal_tuple(contract.returns))
    return std::nullopt;
  // The value is handed over as text and read with ast.literal_eval, which accepts literals
  // only: a call or a name in it is refused (exit 2, no decision) before anything is imported.
  return fmt::format(
      "import ast, importlib, sys\n"
      "try:\n"
      "    _want = ast.literal_eval({3})\n"
      "except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):\n"
      "    sys.exit(2)\n"
      "import {0}\n"
      "import {1}\n"
      "res = {1}.handle({2})\n"
      "sys.exit(0 if res == _want else 1)\n",
      stem, contract.app, python_double_quoted(contract.route), python_single_quoted(contract.returns));
}

std::string text_with_route_handler(std::string_view kept, const RouteContract& contract,
                                    std::string_view handler) {
  std::string out(kept);
  while (!out.empty() && is_blank(out.back())) out.pop_back();
  if (!out.empty()) out += "\n\n";
  out += fmt::format("@{}({})\ndef {}():\n    return {}\n", contract.decorator,
                     python_double_quoted(contract.route), handler, contract.returns);
  return out;
}

}  // namespace sivo::operator_::contracts
