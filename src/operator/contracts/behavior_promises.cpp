#include "operator/contracts/behavior_promises.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "operator/contracts/quoting.h"

namespace sivo::operator_::contracts {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Lines split at "\n" only, each keeping a "\r" it ends with: a mended module keeps the line
// endings it had.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view old_text) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (old_text.ends_with('\n')) out += '\n';
  return out;
}

std::string_view leading_space(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(0, i);
}

std::string_view trimmed(std::string_view line) { return text::trim(line); }

bool is_blank_line(std::string_view line) { return trimmed(line).empty(); }

constexpr std::array kAcceptWords = {"accept", "accepts", "accepting", "allow", "allows", "allowing", "valid"};
constexpr std::array kRejectWords = {"reject", "rejects", "rejecting", "deny",     "denies",   "denying",
                                     "refuse", "refuses", "refusing",  "invalid",  "disallow", "disallows"};
constexpr std::array kNotCandidates = {"if",     "for",   "while", "return", "def",   "class", "print",
                                       "in",     "and",   "or",    "not",    "is",    "with",  "as",
                                       "import", "from",  "lambda", "assert", "yield", "await", "range",
                                       "len",    "str",   "int",   "list",   "dict",  "set",   "tuple",
                                       "bool",   "type"};
constexpr std::array kPredicatePrefixes = {"is_",  "has_",  "can_",   "are_",   "should_", "was_",    "were_", "will_",
                                           "valid", "check", "verify", "allow", "accept",  "reject", "matches"};

struct Marker {
  size_t at;
  bool accept;
};

std::vector<Marker> markers_of(const std::string& lower) {
  std::vector<Marker> markers;
  auto scan = [&](const auto& words, bool accept) {
    for (std::string_view word : words) {
      for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
        const size_t end = at + word.size();
        const bool whole = (at == 0 || !is_identifier_char(lower[at - 1])) &&
                           (end == lower.size() || !is_identifier_char(lower[end]));
        if (whole) markers.push_back({at, accept});
      }
    }
  };
  scan(kAcceptWords, true);
  scan(kRejectWords, false);
  std::ranges::sort(markers, {}, &Marker::at);
  return markers;
}

std::vector<std::string> candidate_names(std::string_view request) {
  std::vector<std::string> names;
  for (size_t paren = request.find('('); paren != std::string_view::npos; paren = request.find('(', paren + 1)) {
    size_t start = paren;
    while (start > 0 && is_identifier_char(request[start - 1])) --start;
    const std::string name(request.substr(start, paren - start));
    if (!is_identifier(name) || std::ranges::find(kNotCandidates, name) != kNotCandidates.end()) continue;
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
  return names;
}

bool is_predicate_like(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view prefix : kPredicatePrefixes)
    if (lower.starts_with(prefix)) return true;
  return lower.find("valid") != std::string::npos || lower.find("predicate") != std::string::npos;
}

std::string joined_literals(const std::vector<PredicateCase>& cases, bool accept) {
  std::vector<std::pair<std::string, bool>> flagged;
  for (const PredicateCase& c : cases) flagged.emplace_back(c.input, c.accept);
  std::string out;
  for (const std::string& literal : names_with_flag(flagged, accept)) {
    if (!out.empty()) out += ", ";
    out += literal;
  }
  return out;
}

// The index of the first line declaring the class directly ("class Name" then "(", ":" or the
// end of the line) that carries a "@dataclass" decorator; none otherwise.
std::optional<size_t> decorated_class_line(const std::vector<std::string>& lines, std::string_view class_name) {
  const std::string head = fmt::format("class {}", class_name);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    if (!line.starts_with(head)) continue;
    const std::string_view after = line.substr(head.size());
    if (!after.empty() && after.front() != '(' && after.front() != ':') continue;
    bool decorated = false;
    for (size_t k = i; k-- > 0;) {
      const std::string_view above = trimmed(lines[k]);
      if (above.empty()) continue;
      if (!above.starts_with('@')) break;
      decorated = decorated || above.starts_with("@dataclass");
    }
    if (!decorated) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// The lines after the class line that are empty or begin with a blank or a tab.
size_t body_end(const std::vector<std::string>& lines, size_t class_line) {
  size_t end = class_line + 1;
  while (end < lines.size() && (lines[end].empty() || lines[end][0] == ' ' || lines[end][0] == '\t')) ++end;
  return end;
}

bool is_comment_or_blank(std::string_view line) {
  const std::string_view t = trimmed(line);
  return t.empty() || t.starts_with('#');
}

std::optional<std::string> stem_declaring_class(const std::vector<SourceFile>& modules, std::string_view name) {
  return find_file_defining_class(modules, name);
}

const SourceFile* module_named(const std::vector<SourceFile>& modules, std::string_view stem) {
  for (const SourceFile& m : modules)
    if (m.path == stem) return &m;
  return nullptr;
}

// The attributes the function reads from its first parameter, first appearance first.
std::vector<std::string> attributes_read(std::string_view text, std::string_view function) {
  const std::vector<std::string> lines = split_lines(text);
  const std::string head = fmt::format("def {}", function);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimmed(lines[i]);
    if (!line.starts_with(head)) continue;
    std::string_view rest = line.substr(head.size());
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with('(')) continue;
    const size_t close = rest.find(')');
    if (close == std::string_view::npos) continue;
    std::string_view first = rest.substr(1, close - 1);
    first = first.substr(0, first.find(','));
    first = trimmed(first);
    first = trimmed(first.substr(0, first.find_first_of(":=")));
    if (!is_identifier(first)) continue;
    const std::string p = std::string(first) + ".";
    const size_t def_indent = leading_space(lines[i]).size();
    std::vector<std::string> attrs;
    for (size_t k = i + 1; k < lines.size(); ++k) {
      const std::string& body = lines[k];
      if (!is_blank_line(body) && leading_space(body).size() <= def_indent) break;
      for (size_t at = body.find(p); at != std::string::npos; at = body.find(p, at + 1)) {
        // A longer name ending in the parameter's name ("menu." for "u.") is not the parameter.
        if (at > 0 && is_identifier_char(body[at - 1])) continue;
        size_t end = at + p.size();
        while (end < body.size() && is_identifier_char(body[end])) ++end;
        const std::string attr = body.substr(at + p.size(), end - at - p.size());
        if (identifier_start_kind(attr) == IdentifierStart::letter_or_underscore &&
            std::ranges::find(attrs, attr) == attrs.end())
          attrs.push_back(attr);
      }
    }
    return attrs;
  }
  return {};
}

// The name written before a whole-word occurrence of `word`, trying each occurrence from the
// first on. An occurrence inside a longer word ("class" in "dataclass") gives no name, so that the
// next occurrence is tried; the first name found is the answer, an article included.
std::optional<std::string> name_before_word(std::string_view text, std::string_view word) {
  const std::string lower = text::ascii_lower(text);
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    if (at > 0 && is_identifier_char(text[at - 1])) continue;
    size_t end = at;
    while (end > 0 && is_blank(text[end - 1])) --end;
    size_t start = end;
    while (start > 0 && is_identifier_char(text[start - 1])) --start;
    const std::string name(text.substr(start, end - start));
    if (is_identifier(name)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PredicatePromise> read_predicate_promise(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const std::vector<Marker> markers = markers_of(lower);
  if (markers.empty()) return std::nullopt;
  PredicatePromise promise;
  size_t i = 0;
  while (i < request.size()) {
    const char q = request[i];
    if (q != '\'' && q != '"') {
      ++i;
      continue;
    }
    const size_t close = request.find(q, i + 1);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string inner(request.substr(i + 1, close - i - 1));
    const Marker* nearest = nullptr;
    for (const Marker& m : markers)
      if (m.at < i) nearest = &m;
    const bool seen = std::ranges::any_of(promise.cases, [&](const PredicateCase& c) { return c.input == inner; });
    if (!inner.empty() && nearest && !seen) promise.cases.push_back({inner, nearest->accept});
    i = close + 1;
  }
  const bool any_accept = std::ranges::any_of(promise.cases, &PredicateCase::accept);
  const bool any_reject = std::ranges::any_of(promise.cases, [](const PredicateCase& c) { return !c.accept; });
  if (!any_accept || !any_reject) return std::nullopt;
  for (std::string& name : candidate_names(request))
    if (is_predicate_like(name)) promise.names.push_back(std::move(name));
  if (promise.names.empty()) return std::nullopt;
  return promise;
}

std::optional<BehavioralCheck> predicate_check(const PredicatePromise& promise, const std::vector<SourceFile>& modules) {
  for (const std::string& name : promise.names) {
    const std::optional<std::string> module = find_file_defining_function(modules, name);
    if (!module) continue;
    if (!is_identifier(*module)) return std::nullopt;
    std::string cases;
    for (const PredicateCase& c : promise.cases) {
      if (!cases.empty()) cases += ", ";
      cases += fmt::format("({}, {})", python_single_quoted(c.input), c.accept ? "True" : "False");
    }
    BehavioralCheck check;
    check.module = *module;
    check.probe = fmt::format(
        "import sys\nimport {0} as _m\n_f = getattr(_m, '{1}')\n_cases = [{2}]\n_fails = []\n"
        "for _inp, _want in _cases:\n    try:\n        _got = bool(_f(_inp))\n    except Exception as _e:\n"
        "        _got = 'EXC:' + type(_e).__name__\n    if _got != _want:\n        _fails.append((_inp, _got, _want))\n"
        "if _fails:\n    sys.stderr.write('SPECFAIL ' + repr(_fails))\n    sys.exit(1)\nsys.exit(0)\n",
        *module, name, cases);
    check.description = fmt::format("predicate `{}` honors the spec's accept/reject examples", name);
    check.repair_prompt = fmt::format(
        "In {0}.py, the function `{1}` returns the wrong result for some inputs. It MUST return a truthy value "
        "(accept) for: [{2}] and a falsy value (reject) for: [{3}]. Rewrite `{1}` so EVERY one of those cases is "
        "correct. Keep the function name and signature. Change nothing else.",
        *module, name, joined_literals(promise.cases, true), joined_literals(promise.cases, false));
    return check;
  }
  return std::nullopt;
}

std::optional<DataclassPromise> read_dataclass_promise(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find("field") == std::string::npos) return std::nullopt;
  std::optional<std::string> function = identifier_after_phrase(request, "produced by");
  if (!function) function = identifier_after_phrase(request, "dict produced by");
  if (!function && lower.find("to_dict") != std::string::npos) function = "to_dict";
  std::optional<std::string> class_name = name_before_word(request, "dataclass");
  if (!class_name) class_name = name_before_word(request, "class");
  std::optional<std::string> field;
  if (const size_t open = request.find('`'); open != std::string_view::npos) {
    if (const size_t close = request.find('`', open + 1); close != std::string_view::npos) {
      const std::string_view inner = trimmed(request.substr(open + 1, close - open - 1));
      if (is_identifier(inner)) field = std::string(inner);
    }
  }
  if (!field) field = name_before_word(request, "field");
  // "the" before the word ("a field of the dataclass") names nothing: the request is not read.
  if (!function || function->empty() || !class_name || !field || *class_name == "the" || *field == "the")
    return std::nullopt;
  return DataclassPromise{std::move(*field), std::move(*class_name), std::move(*function)};
}

std::optional<std::string> reindent_dataclass_field(std::string_view text, const DataclassPromise& promise) {
  std::vector<std::string> lines = split_lines(text);
  const std::optional<size_t> class_line = decorated_class_line(lines, promise.class_name);
  if (!class_line) return std::nullopt;
  const size_t end = body_end(lines, *class_line);
  const std::string field_head = promise.field + ":";
  std::optional<size_t> field_line;
  std::optional<std::string> reference;
  for (size_t i = *class_line + 1; i < end; ++i) {
    if (is_comment_or_blank(lines[i])) continue;
    const std::string_view t = trimmed(lines[i]);
    if (t.starts_with(field_head)) {
      field_line = i;
    } else if (!reference && (t.front() == '_' || std::isalpha(static_cast<unsigned char>(t.front()))) &&
               t.find(':') != std::string_view::npos) {
      reference = std::string(leading_space(lines[i]));
    }
  }
  if (!field_line || !reference || lines[*field_line].starts_with(*reference)) return std::nullopt;
  lines[*field_line] = *reference + std::string(trimmed(lines[*field_line]));
  return join_lines(lines, text);
}

std::optional<ModuleEdit> declare_fields_read_by_serializer(const std::vector<SourceFile>& modules,
                                                            const DataclassPromise& promise) {
  const std::optional<std::string> class_stem = stem_declaring_class(modules, promise.class_name);
  const std::optional<std::string> function_stem = find_file_defining_function(modules, promise.function);
  if (!class_stem || !function_stem) return std::nullopt;
  const SourceFile* class_module = module_named(modules, *class_stem);
  const SourceFile* function_module = module_named(modules, *function_stem);
  const std::vector<std::string> attrs = attributes_read(function_module->text, promise.function);
  if (attrs.empty()) return std::nullopt;
  std::vector<std::string> lines = split_lines(class_module->text);
  const std::optional<size_t> class_line = decorated_class_line(lines, promise.class_name);
  if (!class_line) return std::nullopt;
  const size_t end = body_end(lines, *class_line);
  std::vector<std::string> declared;
  std::string indent = "    ";
  for (size_t i = *class_line + 1; i < end; ++i) {
    const std::string_view line = lines[i];
    const std::string_view before = trimmed(line.substr(0, line.find(':')));
    if (line.find(':') != std::string_view::npos && is_identifier(before)) declared.emplace_back(before);
    if (!is_comment_or_blank(line) && line.find(':') != std::string_view::npos && !leading_space(line).empty())
      indent = std::string(leading_space(line));
  }
  std::vector<std::string> missing;
  for (const std::string& attr : attrs)
    if (attr != "self" && !attr.starts_with('_') && std::ranges::find(declared, attr) == declared.end())
      missing.push_back(attr);
  if (missing.empty()) return std::nullopt;
  std::vector<std::string> added;
  for (const std::string& field : missing) added.push_back(indent + field + ": str");
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*class_line) + 1, added.begin(), added.end());
  return ModuleEdit{*class_stem, join_lines(lines, class_module->text)};
}

std::vector<BehavioralCheck> dataclass_checks(const DataclassPromise& promise, const std::vector<SourceFile>& modules) {
  std::vector<BehavioralCheck> checks;
  const std::optional<std::string> class_stem = stem_declaring_class(modules, promise.class_name);
  if (!class_stem || !is_identifier(*class_stem)) return checks;
  checks.push_back(BehavioralCheck{
      .probe = fmt::format(
          "import sys\nimport {0} as _m\n_fields = getattr(getattr(_m, '{1}'), '__dataclass_fields__', {{}})\n"
          "sys.exit(0 if '{2}' in _fields else 1)\n",
          *class_stem, promise.class_name, promise.field),
      .module = *class_stem,
      .description = fmt::format("`{}` has a `{}` field", promise.class_name, promise.field),
      .repair_prompt = fmt::format(
          "In {0}.py, add a `{1}` field to the `{2}` dataclass. Keep the existing fields. Change nothing else.",
          *class_stem, promise.field, promise.class_name)});
  const std::optional<std::string> function_stem = find_file_defining_function(modules, promise.function);
  if (!function_stem || !is_identifier(*function_stem)) return checks;
  // The instance holds a marker text under the field and 'a' in every other field given to its
  // constructor; a field the constructor does not take is set after it.
  checks.push_back(BehavioralCheck{
      .probe = fmt::format(
          "import sys\nimport dataclasses as _dc\nimport {0} as _m\nimport {1} as _s\n_cls = getattr(_m, '{2}')\n"
          "if not _dc.is_dataclass(_cls) or '{3}' not in [_f.name for _f in _dc.fields(_cls)]:\n"
          "    sys.exit(2)\n"
          "_marker = 'probe.marker@example.test'\n"
          "_args = {{_f.name: (_marker if _f.name == '{3}' else 'a') for _f in _dc.fields(_cls) if _f.init}}\n"
          "_obj = _cls(**_args)\n"
          "if '{3}' not in _args:\n"
          "    setattr(_obj, '{3}', _marker)\n"
          "_out = getattr(_s, '{4}')(_obj)\n"
          "sys.exit(0 if isinstance(_out, dict) and _out.get('{3}') == _marker else 1)\n",
          *class_stem, *function_stem, promise.class_name, promise.field, promise.function),
      .module = *function_stem,
      .description = fmt::format("`{}` includes `{}` in its output dict", promise.function, promise.field),
      .repair_prompt = fmt::format(
          "In {0}.py, the function `{1}` must include the `{2}` key in the dict it returns (its value is the "
          "object's `{2}` attribute). Update `{1}` to add '{2}': <obj>.{2} to the returned dict, keeping every "
          "existing key. Change nothing else.",
          *function_stem, promise.function, promise.field)});
  return checks;
}

}  // namespace sivo::operator_::contracts
