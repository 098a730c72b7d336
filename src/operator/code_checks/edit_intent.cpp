#include "operator/code_checks/edit_intent.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/path_forms.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {

namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view ident_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_ident_char(s[n])) ++n;
  return s.substr(0, n);
}

constexpr std::string_view kAddedDefinitionPrefixes[] = {
    "def ",          "async def ", "class ",    "fn ",   "pub fn ",          "pub(crate) fn ",
    "pub async fn ", "async fn ",  "function ", "func ", "export function ", "struct ",
    "pub struct ",   "enum "};
constexpr std::string_view kClassPrefixes[] = {"class ", "pub struct ", "struct ", "pub enum ", "enum "};
constexpr std::string_view kFunctionPrefixes[] = {
    "def ",      "async def ", "fn ",   "pub fn ",          "pub(crate) fn ",        "pub async fn ",
    "async fn ", "function ",  "func ", "export function ", "export async function "};
constexpr std::string_view kBindingPrefixes[] = {"const ",   "let ",    "var ",     "public ",
                                                 "private ", "static ", "readonly "};
constexpr std::string_view kNotePrefixes[] = {"def ",    "async def ",     "class ",      "fn ",
                                              "pub fn ", "pub(crate) fn ", "async fn ",   "function ",
                                              "func ",   "struct ",        "pub struct ", "enum "};

// After `prefix`, optional whitespace, the symbol, then a character that is not an identifier's:
// the text after the symbol; nothing when the line does not name it so.
std::optional<std::string_view> after_symbol(std::string_view line, std::string_view prefix,
                                             std::string_view symbol) {
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = trim_start(line.substr(prefix.size()));
  if (!rest.starts_with(symbol)) return std::nullopt;
  rest.remove_prefix(symbol.size());
  if (!rest.empty() && is_ident_char(rest.front())) return std::nullopt;
  return rest;
}

bool defines_class(std::string_view line, std::string_view symbol) {
  for (const auto prefix : kClassPrefixes) {
    const auto rest = after_symbol(line, prefix, symbol);
    if (!rest) continue;
    const std::string_view tail = trim_start(*rest);
    if (tail.empty() || tail.front() == '(' || tail.front() == ':' || tail.front() == '{' ||
        tail.front() == '<')
      return true;
  }
  return false;
}

bool defines_function(std::string_view line, std::string_view symbol) {
  for (const auto prefix : kFunctionPrefixes) {
    const auto rest = after_symbol(line, prefix, symbol);
    if (!rest) continue;
    const std::string_view tail = trim_start(*rest);
    if (!tail.empty() && (tail.front() == '(' || tail.front() == '<')) return true;
  }
  // The assigned form: `export const name = (...) => ...`, `name: Type = function ...`.
  std::string_view bound = line;
  if (bound.starts_with("export ")) bound.remove_prefix(7);
  std::vector<std::string_view> prefixes(std::begin(kBindingPrefixes), std::end(kBindingPrefixes));
  prefixes.push_back("");
  for (const auto prefix : prefixes) {
    const auto rest = after_symbol(bound, prefix, symbol);
    if (!rest) continue;
    std::string_view tail = trim_start(*rest);
    if (tail.starts_with(':')) {
      const size_t eq = tail.find('=');
      if (eq == std::string_view::npos) continue;
      tail = tail.substr(eq);
    }
    if (!tail.starts_with('=')) continue;
    const std::string_view value = trim_start(tail.substr(1));
    if ((value.starts_with('(') || value.starts_with("function") || value.starts_with("async")) &&
        (contains(value, "=>") || contains(value, "function")))
      return true;
  }
  return false;
}

// The request's clauses: split at " then ", " Then ", ";" and line breaks, then at every "." that
// ends the line or stands before whitespace.
std::vector<std::string> clauses_of(std::string_view request) {
  std::string text(request);
  for (const std::string_view joint : {" then ", " Then "}) {
    size_t at = 0;
    while ((at = text.find(joint, at)) != std::string::npos) {
      text.replace(at, joint.size(), "\n");
      ++at;
    }
  }
  std::ranges::replace(text, ';', '\n');
  std::vector<std::string> out;
  for (const auto line : text::split_lines(text)) {
    size_t from = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '.' || (i + 1 < line.size() && !is_space(line[i + 1]))) continue;
      const std::string_view piece = text::trim(line.substr(from, i - from));
      if (!piece.empty()) out.emplace_back(piece);
      from = i + 1;
    }
    const std::string_view piece = text::trim(line.substr(std::min(from, line.size())));
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

bool is_word_edge_char(char c) { return is_ident_char(c) || c == '-' || c == '.' || c == '/'; }

std::optional<std::string> clause_file(std::string_view clause) {
  size_t i = 0;
  while (i < clause.size()) {
    while (i < clause.size() && is_space(clause[i])) ++i;
    const size_t from = i;
    while (i < clause.size() && !is_space(clause[i])) ++i;
    std::string_view word = clause.substr(from, i - from);
    while (!word.empty() && !is_word_edge_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && !is_word_edge_char(word.back())) word.remove_suffix(1);
    if (word.empty()) continue;
    const std::string lower = text::ascii_lower(word);
    const bool code = std::ranges::any_of(
        std::initializer_list<std::string_view>{".py", ".rs", ".js", ".ts", ".go", ".rb", ".java"},
        [&](std::string_view ext) { return lower.ends_with(ext); });
    const std::string_view name = last_path_component(word);
    if (code && name.size() > 3) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> clause_symbol(std::string_view clause) {
  // Backtick spans.
  size_t open = clause.find('`');
  while (open != std::string_view::npos) {
    const size_t close = clause.find('`', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view inner = clause.substr(open + 1, close - open - 1);
    inner = inner.substr(0, std::min(inner.find_first_of("( :"), inner.size()));
    inner = text::trim(inner);
    if (is_intent_identifier(inner) && !is_called_symbol(clause, inner)) return std::string(inner);
    open = clause.find('`', close + 1);
  }
  // Call-shaped mentions.
  for (size_t at = clause.find('(', 1); at != std::string_view::npos; at = clause.find('(', at + 1)) {
    size_t start = at;
    while (start > 0 && is_ident_char(clause[start - 1])) --start;
    const std::string_view run = clause.substr(start, at - start);
    if (run.empty()) continue;
    size_t before = start;
    while (before > 0 && is_space(clause[before - 1])) --before;
    if (before > 0 && clause[before - 1] == '.') continue;
    if (is_intent_identifier(run) && !is_called_symbol(clause, run)) return std::string(run);
  }
  // Naming phrases.
  const std::string lower = text::ascii_lower(clause);
  for (const std::string_view phrase : {"called ", "named "}) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    std::string_view rest = clause.substr(at + phrase.size());
    while (!rest.empty() && (rest.front() == '`' || rest.front() == '"' || rest.front() == '\''))
      rest.remove_prefix(1);
    const std::string_view run = ident_run(rest);
    const bool dotted = run.size() < rest.size() && rest[run.size()] == '.';
    if (is_intent_identifier(run) && !dotted) return std::string(run);
  }
  return std::nullopt;
}

std::string definitions_note(std::string_view file_text) {
  std::vector<std::string> names;
  for (const auto raw : code_lines_outside_docstrings(file_text)) {
    const std::string_view line = trim_start(raw);
    for (const auto prefix : kNotePrefixes) {
      if (!line.starts_with(prefix)) continue;
      const std::string_view name = ident_run(trim_start(line.substr(prefix.size())));
      if (is_intent_identifier(name) && std::ranges::find(names, name) == names.end())
        names.emplace_back(name);
      break;
    }
    if (names.size() >= 8) break;
  }
  if (names.empty()) return "no top-level definition is present";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "this file defines: " + joined;
}

}  // namespace

std::vector<std::string_view> code_lines_outside_docstrings(std::string_view text) {
  std::vector<std::string_view> out;
  std::string_view open;
  for (const auto raw : text::split_lines(text)) {
    const std::string_view line = text::trim(raw);
    if (!open.empty()) {
      if (contains(line, open)) open = {};
      continue;
    }
    std::string_view delimiter;
    if (contains(line, "\"\"\""))
      delimiter = "\"\"\"";
    else if (contains(line, "'''"))
      delimiter = "'''";
    if (delimiter.empty()) {
      out.push_back(raw);
      continue;
    }
    const size_t first = line.find(delimiter);
    if (line.find(delimiter, first + delimiter.size()) == std::string_view::npos) open = delimiter;
  }
  return out;
}

bool is_intent_identifier(std::string_view text) {
  if (text.size() < 2) return false;
  const char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  return std::ranges::all_of(text, is_ident_char);
}

bool is_called_symbol(std::string_view clause, std::string_view symbol) {
  const size_t at = clause.find(symbol);
  if (at == std::string_view::npos) return false;
  std::string_view before = clause.substr(0, at);
  while (!before.empty() && !is_alnum(before.back())) before.remove_suffix(1);
  size_t start = before.size();
  while (start > 0 && is_ident_char(before[start - 1])) --start;
  const std::string word = text::ascii_lower(before.substr(start));
  for (const std::string_view verb : {"call", "calls", "calling", "invoke", "invokes", "invoking", "use",
                                      "uses", "using", "import", "imports", "importing"})
    if (word == verb) return true;
  return false;
}

std::vector<EditIntent> edit_intents(std::string_view request) {
  std::vector<EditIntent> intents;
  for (const auto& clause : clauses_of(request)) {
    const std::string lower = text::ascii_lower(clause);
    if (contains_any(lower, {"rename", "renamed", "field", "attribute", "property", "column", "constant",
                             "variable", "parameter", "argument", "import"}))
      continue;
    if (!contains_any(lower, {"write", "add", "define", "create", "implement", "expose", "build", "make"}))
      continue;
    const auto file = clause_file(clause);
    if (!file) continue;
    const auto symbol = clause_symbol(clause);
    if (!symbol) continue;
    IntentKind kind;
    if (contains(clause, *symbol + "(") ||
        contains_any(lower, {"function", "func ", "method", "def ", "routine"}))
      kind = IntentKind::function;
    else if (contains_any(lower, {"class", "struct", " enum"}))
      kind = IntentKind::klass;
    else
      continue;
    EditIntent intent{*symbol, *file, kind};
    if (std::ranges::find(intents, intent) == intents.end()) intents.push_back(std::move(intent));
  }
  return intents;
}

std::optional<std::string> parse_edit_intent(std::string_view request, std::string_view path,
                                             std::string_view file_text, std::string_view added_text) {
  const auto added = code_lines_outside_docstrings(added_text);
  const bool adds_definition = std::ranges::any_of(added, [](std::string_view raw) {
    const std::string_view line = trim_start(raw);
    return std::ranges::any_of(kAddedDefinitionPrefixes,
                               [&](std::string_view p) { return line.starts_with(p); });
  });
  if (!adds_definition) return std::nullopt;
  const std::string target = text::ascii_lower(last_path_component(path));
  const auto lines = code_lines_outside_docstrings(file_text);
  for (const auto& intent : edit_intents(request)) {
    if (text::ascii_lower(intent.file) != target) continue;
    const bool defined = std::ranges::any_of(lines, [&](std::string_view raw) {
      const std::string_view line = trim_start(raw);
      return intent.kind == IntentKind::klass ? defines_class(line, intent.symbol)
                                              : defines_function(line, intent.symbol);
    });
    if (defined) continue;
    const std::string kind = intent.kind == IntentKind::klass ? "class" : "function";
    const std::string name = "`" + intent.symbol + "`";
    return "the task asks for a " + kind + " named " + name + " in " + intent.file +
           ", and this edit added a definition there, but " + name + " is NOT defined in " + intent.file +
           " (" + definitions_note(file_text) + "). This compiles but does not provide the named " + kind +
           " — rename/adjust the definition so " + intent.file + " defines " + name + " exactly as named.";
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::code_checks
