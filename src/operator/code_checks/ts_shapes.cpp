// The object type table and the type shapes with their value checks.
#include <algorithm>
#include <cctype>

#include "operator/code_checks/ts_scan.h"
#include "operator/code_checks/ts_types.h"

namespace sivo::operator_::code_checks::ts {

namespace {

constexpr std::string_view kKinds[] = {"number", "string", "boolean", "null", "undefined"};

void put_member(ObjectTypeMembers& members, std::string name, MemberSpec spec) {
  for (auto& [existing, value] : members) {
    if (existing == name) {
      value = std::move(spec);
      return;
    }
  }
  members.emplace_back(std::move(name), std::move(spec));
}

const ObjectLiteralFields::mapped_type* field_of(const ObjectLiteralFields& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

bool kind_in(const KindList& kinds, std::string_view kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

bool starts_with_word(std::string_view text, std::string_view word) {
  text = trim_start(text);
  if (!text.starts_with(word)) return false;
  return text.size() == word.size() || !is_identifier_char(text[word.size()]);
}

struct PendingInterface {
  std::string name;
  std::string base;
  ObjectTypeMembers members;
};

// Reads the declarations of `text` (every position is tried, strings and comments included) and
// records the plain shapes in `table` and the interfaces with a base in `pending`.
void scan_declarations(std::string_view text, TypeTable* table, std::vector<PendingInterface>& pending) {
  size_t p = 0;
  while (p < text.size()) {
    size_t q = skip_whitespace(text, p);
    for (bool stepped = true; stepped;) {
      stepped = false;
      for (const std::string_view word : {"export", "declare"}) {
        if (keyword_at(text, q, word)) {
          q = skip_whitespace(text, q + word.size());
          stepped = true;
        }
      }
    }
    std::optional<size_t> resume;
    if (keyword_at(text, q, "type")) {
      const auto name = identifier_at(text, skip_whitespace(text, q + 4));
      if (name) {
        size_t i = skip_whitespace(text, name->second);
        if (i < text.size() && text[i] == '=') {
          i = skip_whitespace(text, i + 1);
          if (i < text.size() && text[i] == '{') {
            if (const auto close = matching_brace(text, i)) {
              if (table != nullptr) {
                if (auto members = parse_object_type_members(text.substr(i + 1, *close - i - 1)))
                  (*table)[std::string(name->first)] = std::move(*members);
              }
              resume = *close + 1;
            }
          }
        }
      }
    } else if (keyword_at(text, q, "interface")) {
      const auto name = identifier_at(text, skip_whitespace(text, q + 9));
      if (name) {
        size_t i = skip_whitespace(text, name->second);
        std::optional<std::string_view> base;
        bool usable = i >= text.size() || text[i] != '<';
        if (usable && keyword_at(text, i, "extends")) {
          const auto base_name = identifier_at(text, skip_whitespace(text, i + 7));
          if (!base_name) {
            usable = false;
          } else {
            base = base_name->first;
            i = skip_whitespace(text, base_name->second);
            if (i < text.size() && (text[i] == ',' || text[i] == '<')) usable = false;
          }
        }
        if (usable && i < text.size() && text[i] == '{') {
          if (const auto close = matching_brace(text, i)) {
            auto members = parse_object_type_members(text.substr(i + 1, *close - i - 1));
            if (base) {
              pending.push_back(
                  {std::string(name->first), std::string(*base), members.value_or(ObjectTypeMembers{})});
            } else if (members && table != nullptr) {
              (*table)[std::string(name->first)] = std::move(*members);
            }
            resume = *close + 1;
          }
        }
      }
    }
    p = resume.value_or(p + 1);
  }
}

void resolve_pending(std::vector<PendingInterface> pending, TypeTable& table) {
  bool progress = true;
  while (progress && !pending.empty()) {
    progress = false;
    std::vector<PendingInterface> left;
    for (auto& entry : pending) {
      const auto base = table.find(entry.base);
      if (base == table.end()) {
        left.push_back(std::move(entry));
        continue;
      }
      ObjectTypeMembers merged = base->second;
      for (auto& [member, spec] : entry.members) put_member(merged, member, spec);
      table[entry.name] = std::move(merged);
      progress = true;
    }
    pending = std::move(left);
  }
}

// The decimal floating-point form: optional sign, digits with an optional fraction (or a fraction
// alone), an optional exponent; "inf", "infinity" and "nan" in any case.
bool is_decimal_number(std::string_view token) {
  size_t i = 0;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  const std::string word = [&] {
    std::string lowered(token.substr(i));
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
  }();
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  auto digits = [&] {
    const size_t from = i;
    while (i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]))) ++i;
    return i - from;
  };
  size_t mantissa = digits();
  if (i < token.size() && token[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// The first top-level '?' that is not part of "??".
std::optional<size_t> lone_question_mark(std::string_view text) {
  return visit_top_level(text, 0, text.size(), [&](size_t i, size_t&) -> std::optional<size_t> {
    const bool before = i > 0 && text[i - 1] == '?';
    const bool after = i + 1 < text.size() && text[i + 1] == '?';
    if (text[i] == '?' && !before && !after) return i;
    return std::nullopt;
  });
}

// The ':' that closes the conditional whose '?' stands at `question`.
std::optional<size_t> conditional_colon(std::string_view text, size_t question) {
  int depth = 0;
  size_t i = question + 1;
  while (i < text.size()) {
    if (auto after = skip_string_or_comment(text, i, true)) {
      i = *after;
      continue;
    }
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{')
      ++depth;
    else if (c == ')' || c == ']' || c == '}')
      depth = std::max(0, depth - 1);
    else if (c == ':' && depth == 0)
      return i;
    ++i;
  }
  return std::nullopt;
}

// The elements of an array literal's inside, empty ones dropped, each without a leading "...".
std::vector<std::string_view> array_elements(std::string_view inside) {
  std::vector<std::string_view> out;
  for (auto element : split_top_level_pieces(inside, ",")) {
    if (element.starts_with("...")) element = trim(element.substr(3));
    out.push_back(element);
  }
  return out;
}

// The element type of the array forms "T[]" (optionally "readonly "), Array<T> and
// ReadonlyArray<T>; nothing for any other text.
std::optional<std::string_view> array_element_text(std::string_view type) {
  type = trim(type);
  std::string_view stripped = type;
  if (stripped.starts_with("readonly ")) stripped = trim(stripped.substr(9));
  if (stripped.ends_with("[]")) {
    const auto element = trim(stripped.substr(0, stripped.size() - 2));
    if (element.ends_with("[]")) return std::nullopt;
    return element;
  }
  for (const std::string_view prefix : {"Array", "ReadonlyArray"}) {
    if (!type.starts_with(prefix)) continue;
    const size_t open = skip_whitespace(type, prefix.size());
    if (open >= type.size() || type[open] != '<') continue;
    const auto close = matching_angle(type, open);
    if (!close) return std::nullopt;
    if (!trim(type.substr(*close + 1)).empty()) continue;
    return trim(type.substr(open + 1, *close - open - 1));
  }
  return std::nullopt;
}

}  // namespace

TypeTable build_type_table(std::string_view text) {
  TypeTable table;
  std::vector<PendingInterface> pending;
  scan_declarations(text, &table, pending);
  resolve_pending(std::move(pending), table);
  return table;
}

void resolve_extending_interfaces(std::string_view text, TypeTable& table) {
  std::vector<PendingInterface> pending;
  scan_declarations(text, nullptr, pending);
  resolve_pending(std::move(pending), table);
}

namespace {

// Each modifier is stripped at most once and only in this order, so "public readonly x" keeps
// "readonly x" and is not a plain member name.
std::string_view strip_member_modifiers(std::string_view text) {
  std::string_view name = trim(text);
  for (const std::string_view prefix : {"readonly ", "public ", "private ", "protected "}) {
    if (name.starts_with(prefix)) name = trim_start(name.substr(prefix.size()));
  }
  return name;
}

// The identifier of a member name whose modifiers are already stripped.
std::optional<std::string> member_identifier(std::string_view name) {
  if (name.ends_with('?')) name = trim_end(name.substr(0, name.size() - 1));
  if (is_identifier(name)) return std::string(name);
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
    const auto inner = name.substr(1, name.size() - 2);
    if (is_identifier(inner)) return std::string(inner);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_member_name(std::string_view text) {
  return member_identifier(strip_member_modifiers(text));
}

std::optional<ObjectTypeMembers> parse_object_type_members(std::string_view body) {
  ObjectTypeMembers members;
  for (const auto piece : split_top_level_pieces(body, ";,\n")) {
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view left = piece.substr(0, colon);
    if (left.find('(') != std::string_view::npos || left.find("=>") != std::string_view::npos) continue;
    const std::string_view name = strip_member_modifiers(left);
    const bool optional = name.ends_with('?');
    const auto normalized = member_identifier(name);
    if (!normalized) continue;
    const auto kinds = primitive_type_set(piece.substr(colon + 1));
    if (!kinds || kinds->size() != 1) continue;
    put_member(members, *normalized, MemberSpec{kinds->front(), !optional});
  }
  if (members.empty()) return std::nullopt;
  return members;
}

std::optional<std::string_view> unwrap_promise(std::string_view type) {
  type = trim(type);
  if (!type.starts_with("Promise")) return std::nullopt;
  const size_t open = skip_whitespace(type, 7);
  if (open >= type.size() || type[open] != '<') return std::nullopt;
  const auto close = matching_angle(type, open);
  if (!close || !trim(type.substr(*close + 1)).empty()) return std::nullopt;
  return trim(type.substr(open + 1, *close - open - 1));
}

std::optional<KindList> primitive_type_set(std::string_view type) {
  type = trim(type);
  while (const auto inner = unwrap_promise(type)) type = *inner;
  if (type.empty() || type.find_first_of("&(),<=>[]{}") != std::string_view::npos) return std::nullopt;
  KindList kinds;
  size_t from = 0;
  while (true) {
    const size_t bar = type.find('|', from);
    const auto part =
        trim(type.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (std::ranges::find(kKinds, part) == std::end(kKinds)) return std::nullopt;
    if (!kind_in(kinds, part)) kinds.emplace_back(part);
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return kinds;
}

std::string join_kinds(const KindList& kinds) {
  std::string out;
  for (const auto& kind : kinds) out += (out.empty() ? "" : " | ") + kind;
  return out;
}

std::optional<ArrayOfPrimitives> array_of_primitives(std::string_view type) {
  const auto outer = trim(type);
  if (const auto inner = unwrap_promise(outer)) {
    auto found = array_of_primitives(*inner);
    if (found) found->declared = std::string(outer);
    return found;
  }
  const auto element = array_element_text(outer);
  if (!element) return std::nullopt;
  auto kinds = primitive_type_set(*element);
  if (!kinds) return std::nullopt;
  return ArrayOfPrimitives{std::move(*kinds), std::string(outer)};
}

std::optional<ArrayOfNamedType> array_of_named_type(std::string_view type, const TypeTable& table) {
  const auto outer = trim(type);
  if (const auto inner = unwrap_promise(outer)) {
    auto found = array_of_named_type(*inner, table);
    if (found) found->declared = std::string(outer);
    return found;
  }
  const auto element = array_element_text(outer);
  if (!element || !is_identifier(*element)) return std::nullopt;
  const auto entry = table.find(*element);
  if (entry == table.end()) return std::nullopt;
  return ArrayOfNamedType{std::string(outer), std::string(*element), entry->second};
}

std::optional<NamedObjectType> named_object_type(std::string_view type, const TypeTable& table) {
  const auto outer = trim(type);
  if (const auto inner = unwrap_promise(outer)) {
    auto found = named_object_type(*inner, table);
    if (found) found->declared = std::string(outer);
    return found;
  }
  if (!is_identifier(outer)) return std::nullopt;
  const auto entry = table.find(outer);
  if (entry == table.end()) return std::nullopt;
  return NamedObjectType{std::string(outer), entry->second};
}

std::optional<std::string> literal_kind(std::string_view expression) {
  const auto text = trim_start(expression);
  if (text.empty()) return std::nullopt;
  if (text[0] == '"' || text[0] == '\'' || text[0] == '`') return "string";
  if (starts_with_word(text, "true") || starts_with_word(text, "false")) return "boolean";
  if (starts_with_word(text, "null")) return "null";
  if (starts_with_word(text, "undefined")) return "undefined";
  const size_t end = text.find_first_of(" \t\n\r\f\v),;]}");
  std::string_view token = text.substr(0, end);
  if (!token.empty()) {
    if (token.starts_with('+') || token.starts_with('-')) token.remove_prefix(1);
    if (token.starts_with("0x") || token.starts_with("0X")) {
      const auto digits = token.substr(2);
      if (std::ranges::all_of(digits,
                              [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return "number";
    } else if (is_decimal_number(token)) {
      return "number";
    }
  }
  if (text[0] == '[') return "array";
  if (text[0] == '{') return "object";
  return std::nullopt;
}

ObjectLiteralFields parse_object_literal(std::string_view between_braces) {
  ObjectLiteralFields fields;
  for (const auto piece : split_top_level_pieces(between_braces, ",")) {
    if (piece.starts_with("...")) continue;
    const size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      if (auto key = normalize_member_name(piece.substr(0, colon)))
        fields[*key] = literal_kind(piece.substr(colon + 1));
    } else {
      const size_t equals = piece.find('=');
      if (auto key = normalize_member_name(piece.substr(0, equals))) fields[*key] = std::nullopt;
    }
  }
  return fields;
}

std::optional<std::pair<std::string, std::string>> conditional_branch_mismatch(std::string_view expression,
                                                                               const KindList& kinds) {
  const auto text = trim_cut(expression);
  const auto question = lone_question_mark(text);
  if (!question) return std::nullopt;
  const auto colon = conditional_colon(text, *question);
  if (!colon) return std::nullopt;
  const std::pair<std::string_view, std::string_view> branches[] = {
      {"true", text.substr(*question + 1, *colon - *question - 1)}, {"false", text.substr(*colon + 1)}};
  for (const auto& [word, branch] : branches) {
    const auto kind = literal_kind(branch);
    if (kind && !kind_in(kinds, *kind)) return std::pair{std::string(word), *kind};
  }
  return std::nullopt;
}

std::optional<std::string> check_array_value(std::string_view expression, const KindList& kinds,
                                             std::string_view label) {
  const auto text = trim_cut(expression);
  if (const auto question = lone_question_mark(text)) {
    if (const auto colon = conditional_colon(text, *question)) {
      const std::pair<std::string_view, std::string_view> branches[] = {
          {"true", text.substr(*question + 1, *colon - *question - 1)}, {"false", text.substr(*colon + 1)}};
      for (const auto& [word, branch] : branches) {
        if (auto clause = check_array_value(branch, kinds, label))
          return "conditional " + std::string(word) + " branch " + *clause;
      }
      return std::nullopt;
    }
  }
  if (text.starts_with('[')) {
    const auto close = matching_bracket(text, 0);
    if (close && trim(text.substr(*close + 1)).empty()) {
      size_t number = 0;
      for (const auto element : array_elements(text.substr(1, *close - 1))) {
        ++number;
        const auto kind = literal_kind(element);
        if (kind && !kind_in(kinds, *kind))
          return std::string(label) + " an array whose element " + std::to_string(number) + " is a " + *kind +
                 " literal";
      }
      return std::nullopt;
    }
  }
  const auto kind = literal_kind(text);
  if (kind && *kind != "array") return std::string(label) + " a " + *kind + " literal";
  return std::nullopt;
}

std::optional<std::string> check_named_array_value(std::string_view expression, std::string_view element,
                                                   const ObjectTypeMembers& members, std::string_view label) {
  const auto text = strip_wrapping_parens(expression);
  if (text.starts_with('[')) {
    const auto close = matching_bracket(text, 0);
    if (!close || !trim(text.substr(*close + 1)).empty()) return std::nullopt;
    size_t number = 0;
    for (const auto item : array_elements(text.substr(1, *close - 1))) {
      ++number;
      const std::string sub = std::string(label) + " an array whose element " + std::to_string(number);
      if (auto clause = check_object_value(item, element, members, sub)) return clause;
    }
    return std::nullopt;
  }
  const auto kind = literal_kind(text);
  if (kind && *kind != "array") return std::string(label) + " a " + *kind + " literal";
  return std::nullopt;
}

std::optional<std::string> check_object_value(std::string_view expression, std::string_view type_name,
                                              const ObjectTypeMembers& members, std::string_view label) {
  const auto text = strip_wrapping_parens(expression);
  if (text.starts_with('{')) {
    const auto close = matching_brace(text, 0);
    if (!close || !trim(text.substr(*close + 1)).empty()) return std::nullopt;
    const auto fields = parse_object_literal(text.substr(1, *close - 1));
    for (const auto& [member, spec] : members) {
      const auto* field = field_of(fields, member);
      if (field != nullptr && field->has_value() && **field != spec.kind) {
        return std::string(label) + " an object whose `" + std::string(type_name) + "." + member +
               "` property is a " + **field + " literal instead of `" + spec.kind + "`";
      }
      if (field == nullptr && spec.required) {
        return std::string(label) + " an object missing required `" + std::string(type_name) + "." + member +
               "` `" + spec.kind + "` property";
      }
    }
    return std::nullopt;
  }
  const auto kind = literal_kind(text);
  if (kind && *kind != "object") return std::string(label) + " a " + *kind + " literal";
  return std::nullopt;
}

}  // namespace sivo::operator_::code_checks::ts
