// Declared names, undeclared identifiers, the checks of functions, methods and arrow functions,
// and the three passes of the type-mismatch check.
#include <algorithm>
#include <array>

#include "operator/code_checks/ts_scan.h"
#include "operator/code_checks/ts_types.h"

namespace sivo::operator_::code_checks::ts {

namespace {

constexpr std::array<std::string_view, 44> kReservedWords = {
    "as",       "async", "await",  "boolean",   "break",      "case",  "catch",   "const", "continue",
    "default",  "do",    "else",   "export",    "extends",    "false", "finally", "for",   "from",
    "function", "if",    "import", "in",        "instanceof", "keyof", "let",     "new",   "null",
    "number",   "of",    "return", "satisfies", "string",     "super", "switch",  "this",  "throw",
    "true",     "try",   "typeof", "undefined", "var",        "void",  "while",   "yield"};

constexpr std::array<std::string_view, 36> kKnownGlobals = {
    "undefined",      "NaN",        "Infinity",     "console",     "window",
    "document",       "globalThis", "process",      "Buffer",      "Array",
    "Object",         "String",     "Number",       "Boolean",     "Promise",
    "Date",           "Math",       "JSON",         "URL",         "URLSearchParams",
    "RegExp",         "Error",      "parseInt",     "parseFloat",  "isNaN",
    "isFinite",       "fetch",      "location",     "navigator",   "localStorage",
    "sessionStorage", "setTimeout", "clearTimeout", "setInterval", "clearInterval",
    "crypto"};

bool is_reserved(std::string_view word) {
  return std::ranges::find(kReservedWords, word) != kReservedWords.end();
}
// The standard built-ins of the language, the browser and Node beyond the table above: a value
// read from one of them is declared, and reporting it as undeclared would be wrong.
constexpr std::string_view kStandardGlobals[] = {"Map",
                                                 "Set",
                                                 "WeakMap",
                                                 "WeakSet",
                                                 "WeakRef",
                                                 "FinalizationRegistry",
                                                 "Symbol",
                                                 "BigInt",
                                                 "Intl",
                                                 "Reflect",
                                                 "Proxy",
                                                 "Function",
                                                 "Atomics",
                                                 "ArrayBuffer",
                                                 "SharedArrayBuffer",
                                                 "DataView",
                                                 "Int8Array",
                                                 "Uint8Array",
                                                 "Uint8ClampedArray",
                                                 "Int16Array",
                                                 "Uint16Array",
                                                 "Int32Array",
                                                 "Uint32Array",
                                                 "Float32Array",
                                                 "Float64Array",
                                                 "BigInt64Array",
                                                 "BigUint64Array",
                                                 "TypeError",
                                                 "RangeError",
                                                 "SyntaxError",
                                                 "ReferenceError",
                                                 "EvalError",
                                                 "URIError",
                                                 "AggregateError",
                                                 "encodeURIComponent",
                                                 "decodeURIComponent",
                                                 "encodeURI",
                                                 "decodeURI",
                                                 "atob",
                                                 "btoa",
                                                 "structuredClone",
                                                 "queueMicrotask",
                                                 "requestAnimationFrame",
                                                 "cancelAnimationFrame",
                                                 "performance",
                                                 "alert",
                                                 "confirm",
                                                 "prompt",
                                                 "self",
                                                 "TextEncoder",
                                                 "TextDecoder",
                                                 "AbortController",
                                                 "Event",
                                                 "CustomEvent",
                                                 "EventTarget",
                                                 "HTMLElement",
                                                 "Element",
                                                 "FormData",
                                                 "Headers",
                                                 "Request",
                                                 "Response",
                                                 "Blob",
                                                 "File",
                                                 "FileReader",
                                                 "Image",
                                                 "WebSocket",
                                                 "Worker",
                                                 "require",
                                                 "module",
                                                 "exports",
                                                 "__dirname",
                                                 "__filename"};

bool is_known_global(std::string_view word) {
  return std::ranges::find(kKnownGlobals, word) != kKnownGlobals.end() ||
         std::ranges::find(kStandardGlobals, word) != std::end(kStandardGlobals);
}

bool accepted(std::string_view name, const Scope& scope) {
  return is_reserved(name) || is_known_global(name) || scope.contains(name);
}

std::string with(std::string_view text, std::initializer_list<std::string_view> values) {
  // Fills each "{}" of the template with the next value.
  std::string out;
  auto value = values.begin();
  size_t from = 0;
  while (true) {
    const size_t hole = text.find("{}", from);
    if (hole == std::string_view::npos || value == values.end()) {
      out += text.substr(from);
      return out;
    }
    out += text.substr(from, hole - from);
    out += *value++;
    from = hole + 2;
  }
}

std::string_view strip_spread(std::string_view text) {
  text = trim(text);
  if (text.starts_with("...")) text = trim(text.substr(3));
  return text;
}

// The parameter without its default value and type annotation.
std::string_view binding_target(std::string_view parameter) {
  std::string_view text = trim(parameter);
  if (const auto equals = find_top_level_char(text, '=')) text = trim_end(text.substr(0, *equals));
  if (const auto colon = find_top_level_char(text, ':')) text = trim_end(text.substr(0, *colon));
  return trim(text);
}

void collect_binding_names(std::string_view pattern, Scope& scope) {
  pattern = strip_spread(pattern);
  if (is_identifier(pattern)) {
    scope.emplace(pattern);
    return;
  }
  if (pattern.starts_with('{')) {
    const auto close = matching_brace(pattern, 0);
    if (!close) return;
    for (auto entry : split_top_level_pieces(pattern.substr(1, *close - 1), ",")) {
      entry = strip_spread(entry);
      if (entry.empty()) continue;
      if (const auto colon = find_top_level_char(entry, ':'))
        collect_binding_names(binding_target(entry.substr(*colon + 1)), scope);
      else
        collect_binding_names(binding_target(entry), scope);
    }
    return;
  }
  if (pattern.starts_with('[')) {
    const auto close = matching_bracket(pattern, 0);
    if (!close) return;
    for (const auto element : split_top_level_pieces(pattern.substr(1, *close - 1), ","))
      collect_binding_names(binding_target(element), scope);
  }
}

void parameter_binding_names(std::string_view parameter, Scope& scope) {
  collect_binding_names(binding_target(parameter), scope);
}

using DefaultExpressions = std::vector<std::pair<std::string, Scope>>;

void collect_default_expressions(std::string_view pattern, Scope& scope, DefaultExpressions& list) {
  while (true) {
    pattern = strip_spread(pattern);
    if (pattern.empty()) return;
    const auto equals = find_top_level_char(pattern, '=');
    if (!equals) break;
    const auto right = trim(pattern.substr(*equals + 1));
    if (!right.empty()) list.emplace_back(std::string(right), scope);
    pattern = binding_target(pattern.substr(0, *equals));
  }
  if (is_identifier(pattern)) {
    scope.emplace(pattern);
  } else if (pattern.starts_with('{')) {
    const auto close = matching_brace(pattern, 0);
    if (!close) return;
    for (const auto entry : split_top_level_pieces(pattern.substr(1, *close - 1), ",")) {
      const auto colon = find_top_level_char(entry, ':');
      collect_default_expressions(colon ? entry.substr(*colon + 1) : entry, scope, list);
    }
  } else if (pattern.starts_with('[')) {
    const auto close = matching_bracket(pattern, 0);
    if (!close) return;
    for (const auto element : split_top_level_pieces(pattern.substr(1, *close - 1), ","))
      collect_default_expressions(element, scope, list);
  }
}

std::optional<std::string_view> head_identifier(std::string_view expression) {
  const auto text = trim(expression);
  if (is_identifier(text)) return text;
  const auto head = identifier_at(text, 0);
  if (!head) return std::nullopt;
  const auto rest = trim_start(text.substr(head->second));
  for (const std::string_view follower : {".", "[", "(", "?.", "?["})
    if (rest.starts_with(follower)) return head->first;
  return std::nullopt;
}

// The byte before `pos`, skipping whitespace; 0 when none.
char previous_byte(std::string_view text, size_t pos) {
  while (pos > 0) {
    const char c = text[pos - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return c;
    --pos;
  }
  return 0;
}

char next_byte(std::string_view text, size_t pos) {
  const size_t at = skip_whitespace(text, pos);
  return at < text.size() ? text[at] : 0;
}

// The names bound by the arrow functions of an expression, for the whole expression.
Scope arrow_parameters(std::string_view expression) {
  Scope local;
  for (size_t arrow = expression.find("=>"); arrow != std::string_view::npos;
       arrow = expression.find("=>", arrow + 2)) {
    const auto before = trim_end(expression.substr(0, arrow));
    if (before.ends_with(')')) {
      int depth = 0;
      std::optional<size_t> open;
      for (size_t i = before.size(); i-- > 0;) {
        if (before[i] == ')') ++depth;
        if (before[i] == '(' && --depth == 0) {
          open = i;
          break;
        }
      }
      if (!open) continue;
      for (const auto piece :
           split_top_level_pieces(before.substr(*open + 1, before.size() - *open - 2), ","))
        parameter_binding_names(piece, local);
    } else if (const auto word = previous_word(before, before.size()); word && *word != "async") {
      local.emplace(*word);
    }
  }
  return local;
}

std::optional<std::string> check_named_initializer(std::string_view name, std::string_view expression,
                                                   const Scope& scope, size_t line,
                                                   std::string_view context) {
  return check_identifier_references("`" + std::string(name) + "`", name, expression, scope, line, context);
}

// The checks of one callable with a return type annotation.
struct FunctionShape {
  std::string_view kind;  // "function", "method" or "arrow function"
  std::string_view name;
  std::string_view parameters;
  std::string_view return_type;
  std::string_view body;
  size_t body_offset = 0;
  size_t line = 0;
};

struct ReturnStatement {
  size_t offset;
  std::string_view expression;
};

// The return statements at the body's own level and in the blocks of its control statements.
void collect_returns(std::string_view body, size_t begin, size_t end, std::vector<ReturnStatement>& out) {
  Nesting nesting;
  size_t i = begin;
  while (i < end) {
    if (auto after = skip_string_or_comment(body, i, false)) {
      i = std::min(*after, end);
      continue;
    }
    const char c = body[i];
    const bool top = nesting.top();
    if (top && keyword_at(body, i, "return")) {
      // The expression ends at a line feed, ';' or '}' at its own level; strings are skipped, comments
      // are not.
      const size_t from = skip_whitespace(body, i + 6);
      int depth = 0;
      size_t j = std::min(from, end);
      while (j < end) {
        const char d = body[j];
        if (d == '"' || d == '\'' || d == '`') {
          j = std::min(skip_string_literal(body, j, d) + 1, end);
          continue;
        }
        if (depth == 0 && (d == '\n' || d == ';' || d == '}')) break;
        if (d == '(' || d == '[' || d == '{') ++depth;
        if (d == ')' || d == ']' || d == '}') depth = std::max(0, depth - 1);
        ++j;
      }
      out.push_back({i, trim(body.substr(std::min(from, j), j - std::min(from, j)))});
      i = j;
      continue;
    }
    if (top) {
      bool control = false;
      for (const std::string_view word :
           {"if", "else", "for", "while", "switch", "try", "catch", "finally", "with"}) {
        if (!keyword_at(body, i, word)) continue;
        control = true;
        size_t j = i + word.size();
        int inner_paren = 0, inner_bracket = 0;
        std::optional<size_t> resume;
        while (j < end) {
          if (auto after = skip_string_or_comment(body, j, false)) {
            j = *after;
            continue;
          }
          const char d = body[j];
          const bool level = inner_paren == 0 && inner_bracket == 0;
          if (d == '(')
            ++inner_paren;
          else if (d == ')')
            inner_paren = std::max(0, inner_paren - 1);
          else if (d == '[')
            ++inner_bracket;
          else if (d == ']')
            inner_bracket = std::max(0, inner_bracket - 1);
          else if (level && d == ';')
            break;
          else if (level && d == '{') {
            const auto close = matching_brace(body, j);
            if (close && *close < end) {
              collect_returns(body, j + 1, *close, out);
              resume = *close + 1;
            }
            break;
          }
          ++j;
        }
        i = resume.value_or(i + 1);
        break;
      }
      if (control) continue;
    }
    nesting.count(c);
    ++i;
  }
}

std::optional<std::string> check_parameter_defaults(std::string_view kind, std::string_view name,
                                                    std::string_view parameters, const Scope& scope,
                                                    size_t line) {
  Scope working = scope;
  working.emplace(name);
  working.merge(parameter_names(parameters));
  const std::string label = with("{} `{}` parameter default", {kind, name});
  for (auto parameter : split_top_level_pieces(parameters, ",")) {
    DefaultExpressions list;
    parameter = strip_spread(parameter);
    if (const auto equals = find_top_level_char(parameter, '=')) {
      const auto right = trim(parameter.substr(*equals + 1));
      if (!right.empty()) list.emplace_back(std::string(right), working);
      parameter = parameter.substr(0, *equals);
    }
    collect_default_expressions(binding_target(parameter), working, list);
    for (const auto& [expression, expression_scope] : list) {
      if (auto finding = check_identifier_references(label, std::nullopt, expression, expression_scope, line,
                                                     "parameter default expression"))
        return finding;
    }
  }
  return std::nullopt;
}

// The recognised return shape of a callable.
struct ReturnShape {
  std::optional<ArrayOfPrimitives> primitives_array;
  std::optional<ArrayOfNamedType> named_array;
  std::optional<NamedObjectType> named_object;
  std::optional<KindList> primitives;
  bool any() const { return primitives_array || named_array || named_object || primitives; }
};

ReturnShape classify_return(std::string_view type, const TypeTable& table, bool arrow) {
  ReturnShape shape;
  if (arrow) {
    if ((shape.named_array = array_of_named_type(type, table))) return shape;
    if ((shape.primitives_array = array_of_primitives(type))) return shape;
  } else {
    if ((shape.primitives_array = array_of_primitives(type))) return shape;
    if ((shape.named_array = array_of_named_type(type, table))) return shape;
  }
  if ((shape.named_object = named_object_type(type, table))) return shape;
  shape.primitives = primitive_type_set(type);
  return shape;
}

// The value test of one returned expression; a finding, or nothing (then `scan_names` says whether
// the expression is scanned for undeclared names).
std::optional<std::string> check_returned_value(const FunctionShape& f, const ReturnShape& shape,
                                                std::string_view expression, size_t line, bool& scan_names) {
  const bool arrow = f.kind == "arrow function";
  const std::string head = arrow ? with("line {}: arrow function `{}`", {std::to_string(line), f.name})
                                 : with("line {}: {} `{}`", {std::to_string(line), f.kind, f.name});
  scan_names = true;
  std::optional<std::string> clause;
  std::string declared;
  if (shape.primitives_array) {
    clause = check_array_value(expression, shape.primitives_array->kinds, "returns");
    declared = shape.primitives_array->declared;
  } else if (shape.named_array) {
    clause = check_named_array_value(expression, shape.named_array->element, shape.named_array->members,
                                     "returns");
    declared = shape.named_array->declared;
  } else if (shape.named_object) {
    clause =
        check_object_value(expression, shape.named_object->declared, shape.named_object->members, "returns");
    declared = shape.named_object->declared;
  } else if (shape.primitives) {
    const std::string joined = join_kinds(*shape.primitives);
    if (const auto branch = conditional_branch_mismatch(expression, *shape.primitives)) {
      return head + " is declared to return `" + joined + "` but its conditional " + branch->first +
             " branch returns a " + branch->second + " literal";
    }
    const auto kind = literal_kind(expression);
    if (kind) {
      scan_names = false;
      if (std::ranges::find(*shape.primitives, *kind) == shape.primitives->end())
        return head + " is declared to return `" + joined + "` but returns a " + *kind + " literal";
    }
    return std::nullopt;
  }
  if (clause) return head + " is declared to return `" + declared + "` but " + *clause;
  return std::nullopt;
}

std::optional<std::string> check_function_returns(std::string_view text, const FunctionShape& f,
                                                  const TypeTable& table, const Scope& file_scope) {
  const ReturnShape shape = classify_return(f.return_type, table, false);
  if (!shape.any()) return std::nullopt;
  std::vector<ReturnStatement> returns;
  collect_returns(f.body, 0, f.body.size(), returns);
  for (const auto& r : returns) {
    if (r.expression.empty()) continue;
    const size_t line = line_number_at(text, f.body_offset + r.offset);
    bool scan_names = false;
    if (auto finding = check_returned_value(f, shape, r.expression, line, scan_names)) return finding;
    if (!scan_names) continue;
    Scope scope = file_scope;
    scope.emplace(f.name);
    scope.merge(parameter_names(f.parameters));
    scope.merge(collect_declared_names(f.body.substr(0, r.offset)));
    if (auto finding = check_identifier_references(with("{} `{}` return", {f.kind, f.name}), std::nullopt,
                                                   r.expression, scope, line, "return expression"))
      return finding;
  }
  return std::nullopt;
}

// A function or method: parameter defaults, then returns.
std::optional<std::string> check_callable(std::string_view text, const FunctionShape& f,
                                          const TypeTable& table, const Scope& file_scope) {
  Scope scope = file_scope;
  scope.emplace(f.name);
  if (auto finding = check_parameter_defaults(f.kind, f.name, f.parameters, scope, f.line)) return finding;
  return check_function_returns(text, f, table, file_scope);
}

// Reads "(params) : type {body}" from `pos`; the shape's name, kind and line are the caller's.
bool read_signature(std::string_view text, size_t pos, FunctionShape& f) {
  if (pos >= text.size() || text[pos] != '(') return false;
  const auto close = matching_paren(text, pos);
  if (!close) return false;
  size_t i = skip_whitespace(text, *close + 1);
  if (i >= text.size() || text[i] != ':') return false;
  const size_t type_begin = skip_whitespace(text, i + 1);
  size_t j = type_begin;
  while (j < text.size() && text[j] != '{' && text[j] != ';') ++j;
  if (j >= text.size() || text[j] == ';') return false;
  const auto body_close = matching_brace(text, j);
  if (!body_close) return false;
  f.parameters = text.substr(pos + 1, *close - pos - 1);
  f.return_type = trim(text.substr(type_begin, j - type_begin));
  f.body = text.substr(j + 1, *body_close - j - 1);
  f.body_offset = j + 1;
  return true;
}

std::optional<std::string> check_member(std::string_view text, size_t position, const Scope& file_scope,
                                        const TypeTable& table) {
  size_t i = position;
  for (bool stepped = true; stepped;) {
    stepped = false;
    for (const std::string_view word :
         {"public", "private", "protected", "static", "override", "readonly", "async"}) {
      if (keyword_at(text, i, word)) {
        i = skip_whitespace(text, i + word.size());
        stepped = true;
      }
    }
  }
  const auto name = identifier_at(text, i);
  if (!name || name->first == "constructor") return std::nullopt;
  const auto open = skip_type_parameters(text, name->second);
  if (!open) return std::nullopt;
  FunctionShape f{.kind = "method", .name = name->first, .line = line_number_at(text, position)};
  if (!read_signature(text, *open, f)) return std::nullopt;
  return check_callable(text, f, table, file_scope);
}

// Calls `check_member` at every top-level byte of the members between `open` and `close`.
std::optional<std::string> walk_members(std::string_view text, size_t open, size_t close, const Scope& scope,
                                        const TypeTable& table) {
  return visit_top_level(text, open + 1, close,
                         [&](size_t i, size_t&) { return check_member(text, i, scope, table); });
}

// Arrow functions with a return type assigned to a variable: every finding at the declaration's line.
std::optional<std::string> check_arrow(std::string_view name, std::string_view initializer, size_t line,
                                       const TypeTable& table, const Scope& file_scope) {
  std::string_view r = initializer;
  size_t i = 0;
  if (keyword_at(r, 0, "async")) i = skip_whitespace(r, 5);
  const auto open = skip_type_parameters(r, i);
  if (!open || *open >= r.size() || r[*open] != '(') return std::nullopt;
  const auto close = matching_paren(r, *open);
  if (!close) return std::nullopt;
  const size_t colon = skip_whitespace(r, *close + 1);
  if (colon >= r.size() || r[colon] != ':') return std::nullopt;
  const size_t type_begin = skip_whitespace(r, colon + 1);
  const size_t arrow = r.find("=>", type_begin);
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto body = trim(r.substr(arrow + 2));
  if (body.empty()) return std::nullopt;
  FunctionShape f{.kind = "arrow function",
                  .name = name,
                  .parameters = r.substr(*open + 1, *close - *open - 1),
                  .return_type = trim(r.substr(type_begin, arrow - type_begin)),
                  .body = body,
                  .line = line};
  Scope scope = file_scope;
  scope.emplace(name);
  if (auto finding = check_parameter_defaults(f.kind, name, f.parameters, scope, line)) return finding;
  const ReturnShape shape = classify_return(f.return_type, table, true);
  if (!shape.any()) return std::nullopt;
  Scope return_scope = scope;
  return_scope.merge(parameter_names(f.parameters));
  // A destructuring parameter list that binds no name leaves the names of the returns unchecked.
  bool names_checked = true;
  {
    bool destructures = false;
    for (size_t k = 0; k < f.parameters.size(); ++k) {
      const char c = f.parameters[k];
      if (c == '"' || c == '\'' || c == '`') {
        k = skip_string_literal(f.parameters, k, c);
        continue;
      }
      if (c == '{' || c == '[') destructures = true;
    }
    if (destructures && parameter_names(f.parameters).empty()) names_checked = false;
  }
  std::vector<std::pair<std::string_view, Scope>> returned;
  if (body.starts_with('{')) {
    const auto body_close = matching_brace(body, 0);
    if (!body_close) return std::nullopt;
    const auto inside = body.substr(1, *body_close - 1);
    std::vector<ReturnStatement> returns;
    collect_returns(inside, 0, inside.size(), returns);
    for (const auto& statement : returns) {
      if (statement.expression.empty()) continue;
      Scope at = return_scope;
      at.merge(collect_declared_names(inside.substr(0, statement.offset)));
      returned.emplace_back(statement.expression, std::move(at));
    }
  } else {
    returned.emplace_back(trim_cut(body), return_scope);
  }
  for (const auto& [expression, at] : returned) {
    bool scan_names = false;
    if (auto finding = check_returned_value(f, shape, expression, line, scan_names)) return finding;
    if (!scan_names || !names_checked) continue;
    if (auto finding = check_identifier_references(with("arrow function `{}` return", {name}), std::nullopt,
                                                   expression, at, line, "return expression"))
      return finding;
  }
  return std::nullopt;
}

std::optional<std::string> pass_functions(std::string_view text, const TypeTable& table,
                                          const Scope& file_scope) {
  return visit_top_level(text, 0, text.size(), [&](size_t i, size_t&) -> std::optional<std::string> {
    if (!keyword_at(text, i, "function")) return std::nullopt;
    const size_t at = skip_whitespace(text, i + 8);
    const auto name = identifier_at(text, at);
    if (at >= text.size() || text[at] == '*' || !name) return std::nullopt;
    const auto open = skip_type_parameters(text, name->second);
    FunctionShape f{.kind = "function", .name = name->first, .line = line_number_at(text, i)};
    if (!open || !read_signature(text, *open, f)) return std::nullopt;
    return check_callable(text, f, table, file_scope);
  });
}

std::optional<std::string> pass_classes(std::string_view text, const TypeTable& table,
                                        const Scope& file_scope) {
  return visit_top_level(text, 0, text.size(), [&](size_t i, size_t& next) -> std::optional<std::string> {
    if (!keyword_at(text, i, "class")) return std::nullopt;
    size_t j = skip_whitespace(text, i + 5);
    if (const auto name = identifier_at(text, j)) j = name->second;
    // Forward to the body, strings skipped but not comments; a ';' first ends the pass.
    while (j < text.size() && text[j] != '{' && text[j] != ';') {
      if (text[j] == '"' || text[j] == '\'' || text[j] == '`') j = skip_string_literal(text, j, text[j]);
      ++j;
    }
    if (j < text.size() && text[j] == ';') {
      next = text.size();
      return std::nullopt;
    }
    if (j < text.size()) {
      if (const auto close = matching_brace(text, j)) {
        if (auto finding = walk_members(text, j, *close, file_scope, table)) return finding;
        next = *close + 1;
      }
    }
    return std::nullopt;
  });
}

std::optional<std::string> pass_variables(std::string_view text, const TypeTable& table,
                                          const Scope& file_scope) {
  for (const auto& piece : split_top_level(text, ";")) {
    if (piece.text.starts_with("//") || piece.text.starts_with("/*") || piece.text.starts_with("*")) continue;
    const auto declaration = find_variable_declaration(piece.text);
    if (!declaration) continue;
    const auto [declarator_offset, declarator] = *declaration;
    const size_t offset = piece.offset + declarator_offset;
    const size_t line = line_number_at(text, offset);
    const size_t equals = declarator.find('=');
    if (equals == std::string_view::npos) continue;
    const auto left = trim(declarator.substr(0, equals));
    const auto r = trim(declarator.substr(equals + 1));
    const size_t colon = left.find(':');
    const auto name = trim(left.substr(0, colon));
    if (!is_identifier(name)) continue;
    if (auto finding = check_arrow(name, r, line, table, file_scope)) return finding;
    if (r.starts_with('{')) {
      if (const auto close = matching_brace(r, 0)) {
        Scope scope = file_scope;
        scope.emplace(name);
        // The literal's offsets are those of the whole text, so its lines count from the start.
        const size_t r_offset = offset + static_cast<size_t>(r.data() - declarator.data());
        if (auto finding = walk_members(text, r_offset, r_offset + *close, scope, table)) return finding;
      }
    }
    if (colon == std::string_view::npos) continue;
    const auto type = trim(left.substr(colon + 1));
    const std::string at = std::to_string(line);
    if (const auto kinds = primitive_type_set(type)) {
      if (const auto kind = literal_kind(r)) {
        if (std::ranges::find(*kinds, *kind) == kinds->end())
          return with("line {}: `{}` is declared as `{}` but is assigned a {} literal",
                      {at, name, join_kinds(*kinds), *kind});
        continue;
      }
      if (auto finding = check_initializer(name, r, file_scope, line)) return finding;
      continue;
    }
    if (const auto array = array_of_primitives(type)) {
      if (const auto clause = check_array_value(r, array->kinds, "is assigned"))
        return with("line {}: `{}` is declared as `{}` but {}", {at, name, array->declared, *clause});
      if (auto finding = check_initializer(name, r, file_scope, line)) return finding;
      continue;
    }
    if (const auto named = array_of_named_type(type, table)) {
      if (const auto clause = check_named_array_value(r, named->element, named->members, "is assigned"))
        return with("line {}: `{}` is declared as `{}` but {}", {at, name, named->declared, *clause});
      if (auto finding = check_initializer(name, r, file_scope, line)) return finding;
      continue;
    }
    if (const auto type_name = trimmed_identifier(type)) {
      const auto entry = table.find(*type_name);
      if (entry == table.end()) continue;
      if (auto finding = check_initializer(name, r, file_scope, line)) return finding;
      if (!r.starts_with('{')) continue;
      const auto close = matching_brace(r, 0);
      if (!close) continue;
      const auto fields = parse_object_literal(r.substr(1, *close - 1));
      for (const auto& [member, spec] : entry->second) {
        const auto field = fields.find(member);
        if (field != fields.end() && field->second && *field->second != spec.kind)
          return with("line {}: `{}.{}` is declared as `{}` but is assigned a {} literal",
                      {at, name, member, spec.kind, *field->second});
        if (field == fields.end() && spec.required)
          return with("line {}: `{}.{}` is a required `{}` property but is missing from the object literal",
                      {at, name, member, spec.kind});
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Scope collect_declared_names(std::string_view text) {
  Scope scope;
  for (const auto& piece : split_top_level(text, ";\n")) {
    std::string_view p = piece.text;
    if (p.starts_with("import ")) {
      const auto rest = trim_start(p.substr(7));
      if (!rest.starts_with("type ") && !rest.starts_with('"') && !rest.starts_with('\'')) {
        const size_t from = rest.find(" from ");
        const auto clause = trim(rest.substr(0, from));
        const size_t open = clause.find('{');
        const size_t close = open == std::string_view::npos ? open : clause.find('}', open);
        if (close != std::string_view::npos) {
          const auto list = clause.substr(open + 1, close - open - 1);
          size_t start = 0;
          while (start <= list.size()) {
            const size_t comma = list.find(',', start);
            auto entry = trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
            if (!entry.empty() && !entry.starts_with("type ")) {
              const size_t as = entry.find(" as ");
              if (as != std::string_view::npos) entry = trim(entry.substr(as + 4));
              if (is_identifier(entry)) scope.emplace(entry);
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
          }
        }
        if (const size_t star = clause.find("* as "); star != std::string_view::npos) {
          const auto after = clause.substr(star + 5);
          const auto ns = trim(after.substr(0, after.find(',')));
          if (is_identifier(ns)) scope.emplace(ns);
        }
        const auto default_import = trim(clause.substr(0, clause.find(',')));
        if (is_identifier(default_import)) scope.emplace(default_import);
      }
    }
    // Leading comment lines are dropped, so a declaration on the line after one counts.
    while (p.starts_with("//")) {
      const size_t line_feed = p.find('\n');
      p = line_feed == std::string_view::npos ? std::string_view{} : trim(p.substr(line_feed + 1));
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (const std::string_view prefix : {"export ", "declare ", "default ", "abstract ", "async "}) {
        if (p.starts_with(prefix)) {
          p = trim_start(p.substr(prefix.size()));
          changed = true;
        }
      }
    }
    for (const std::string_view prefix : {"function ", "class ", "enum "}) {
      if (p.starts_with(prefix)) {
        if (const auto name = identifier_at(p, prefix.size())) scope.emplace(name->first);
      }
    }
    if (p.starts_with("function*")) {
      if (const auto name = identifier_at(p, skip_whitespace(p, 9))) scope.emplace(name->first);
    }
    if (const auto declaration = find_variable_declaration(p)) {
      // Every declarator counts, and a destructuring pattern declares the names it binds: a name
      // declared so is declared, and reporting its use as undeclared would be wrong.
      for (const auto declarator : split_top_level_pieces(declaration->second, ",")) {
        std::string_view d = declarator;
        if (const auto equals = find_top_level_char(d, '=')) d = d.substr(0, *equals);
        d = trim(d);
        if (d.starts_with('{') || d.starts_with('[')) {
          collect_binding_names(d, scope);
          continue;
        }
        d = trim(d.substr(0, d.find(':')));
        if (is_identifier(d)) scope.emplace(d);
      }
    }
  }
  return scope;
}

Scope parameter_names(std::string_view parameter_list) {
  Scope scope;
  for (const auto piece : split_top_level_pieces(parameter_list, ",")) parameter_binding_names(piece, scope);
  return scope;
}

std::optional<std::string> check_identifier_references(std::string_view label,
                                                       std::optional<std::string_view> self_name,
                                                       std::string_view expression, const Scope& scope,
                                                       size_t line, std::string_view context) {
  const Scope local = arrow_parameters(expression);
  size_t i = 0;
  while (i < expression.size()) {
    if (auto after = skip_string_or_comment(expression, i, false)) {
      i = *after;
      continue;
    }
    if (i > 0 && is_identifier_char(expression[i - 1])) {
      ++i;
      continue;
    }
    const auto word = identifier_at(expression, i);
    if (!word) {
      ++i;
      continue;
    }
    const auto [identifier, end] = *word;
    const char before = previous_byte(expression, i);
    const auto previous = previous_word(expression, i);
    const bool position_excluded =
        before == '.' || before == '#' || before == '<' || next_byte(expression, end) == ':' ||
        (previous && (*previous == "as" || *previous == "satisfies" || *previous == "keyof"));
    if (!position_excluded) {
      if (self_name && identifier == *self_name)
        return with("line {}: {} is initialized from itself before it has a value",
                    {std::to_string(line), label});
      if (!accepted(identifier, scope) && !local.contains(identifier)) {
        return with(
            "line {}: {} is assigned from {} `{}`, but `{}` is not declared or imported in this TypeScript "
            "file",
            {std::to_string(line), label, context, trim_cut(expression), identifier});
      }
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> check_initializer(std::string_view name, std::string_view initializer,
                                             const Scope& scope, size_t line) {
  const std::string at = std::to_string(line);
  const auto head = head_identifier(initializer);
  if (head && *head == name)
    return with("line {}: `{}` is initialized from itself before it has a value", {at, name});
  if (head && !accepted(*head, scope)) {
    return with(
        "line {}: `{}` is assigned from `{}`, but `{}` is not declared or imported in this TypeScript file",
        {at, name, trim_cut(initializer), *head});
  }
  if (head) {
    // The chain behind the head, to its first call.
    const auto text = trim(initializer);
    size_t i = head_identifier(text) ? identifier_at(text, 0)->second : 0;
    std::optional<size_t> call;
    while (i < text.size()) {
      i = skip_whitespace(text, i);
      if (i >= text.size()) break;
      if (text.substr(i).starts_with("?.")) {
        const size_t after = skip_whitespace(text, i + 2);
        if (after < text.size() && text[after] == '(') {
          call = after;
          break;
        }
        const auto member = identifier_at(text, after);
        if (!member) break;
        i = member->second;
      } else if (text[i] == '.') {
        const auto member = identifier_at(text, skip_whitespace(text, i + 1));
        if (!member) break;
        i = member->second;
      } else if (text[i] == '[') {
        const auto close = matching_bracket(text, i);
        if (!close) break;
        i = *close + 1;
      } else if (text[i] == '!') {
        ++i;
      } else if (text[i] == '(') {
        call = i;
        break;
      } else {
        break;
      }
    }
    if (call) {
      if (const auto close = matching_paren(text, *call)) {
        for (const auto argument : split_top_level_pieces(text.substr(*call + 1, *close - *call - 1), ",")) {
          if (const auto g = head_identifier(argument)) {
            if (*g == name)
              return with("line {}: `{}` is initialized from itself before it has a value", {at, name});
            if (!accepted(*g, scope)) {
              return with(
                  "line {}: `{}` is assigned from `{}`, but argument `{}` starts with `{}`, which is not "
                  "declared or imported in this TypeScript file",
                  {at, name, trim_cut(initializer), trim_cut(argument), *g});
            }
          } else if (auto finding =
                         check_named_initializer(name, argument, scope, line, "argument expression")) {
            return finding;
          }
        }
      }
    }
  }
  return check_named_initializer(name, initializer, scope, line, "expression");
}

std::optional<std::string> check_typescript_types(std::string_view text, const TypeTable& table) {
  const Scope file_scope = collect_declared_names(text);
  if (auto finding = pass_functions(text, table, file_scope)) return finding;
  if (auto finding = pass_classes(text, table, file_scope)) return finding;
  return pass_variables(text, table, file_scope);
}

}  // namespace sivo::operator_::code_checks::ts
