#include "operator/code_checks/code_lines.h"

#include <algorithm>

#include "core/text.h"

namespace sivo::operator_::code_checks {

namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) { return upper(c) || lower(c) || digit(c) || c == '_' || c == '$'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

std::string_view name_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && name_char(s[n])) ++n;
  return s.substr(0, n);
}

// The trimmed text before the first "(", which must be there.
std::optional<std::string> name_before_paren(std::string_view rest) {
  const size_t paren = rest.find('(');
  if (paren == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(rest.substr(0, paren)));
}

// Strips leading modifiers (each followed by a space or "(") as long as one matches.
std::string_view strip_modifiers(std::string_view line, std::initializer_list<std::string_view> modifiers) {
  bool again = true;
  while (again) {
    again = false;
    for (const auto m : modifiers) {
      if (line.starts_with(m) && line.size() > m.size() && (line[m.size()] == ' ' || line[m.size()] == '(')) {
        line = trim_start(line.substr(m.size()));
        again = true;
        break;
      }
    }
  }
  return line;
}

// Everything from the first "#" outside quoted text is a comment.
std::string_view cut_python_comment(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<CodeSymbol> symbol_of_line(std::string_view line, SourceLanguage language, uint64_t number) {
  std::optional<std::string> name;
  int kind = 0;
  switch (language) {
    case SourceLanguage::python:
      if (line.starts_with("async def ")) {
        name = name_before_paren(line.substr(10));
      } else if (line.starts_with("def ")) {
        name = name_before_paren(line.substr(4));
      } else if (line.starts_with("class ")) {
        const auto rest = line.substr(6);
        name = std::string(text::trim(rest.substr(0, rest.find_first_of("(:"))));
        kind = 1;
      }
      break;
    case SourceLanguage::rust: {
      line = strip_modifiers(line, {"pub(crate)", "pub(super)", "pub(in", "pub", "async", "unsafe", "const"});
      if (line.starts_with("fn ")) {
        name = std::string(name_run(line.substr(3)));
      } else {
        for (std::string_view word : {"struct ", "enum ", "trait "}) {
          if (line.starts_with(word)) {
            name = std::string(name_run(line.substr(word.size())));
            kind = 1;
          }
        }
      }
      break;
    }
    case SourceLanguage::javascript: {
      line = strip_modifiers(line, {"export", "default", "async"});
      if (line.starts_with("function ")) {
        name = name_before_paren(line.substr(9));
      } else if (line.starts_with("class ")) {
        name = std::string(name_run(line.substr(6)));
        kind = 1;
      } else {
        for (std::string_view word : {"const ", "let ", "var "}) {
          if (!line.starts_with(word)) continue;
          const auto rest = line.substr(word.size());
          const size_t eq = rest.find('=');
          if (eq == std::string_view::npos) break;
          const auto value = text::trim(rest.substr(eq + 1));
          if (value.starts_with("(") || value.starts_with("async (") || value.starts_with("function") ||
              value.find("=>") != std::string_view::npos) {
            name = std::string(name_run(text::trim(rest.substr(0, eq))));
          }
          break;
        }
      }
      break;
    }
    case SourceLanguage::go:
      if (line.starts_with("func ")) {
        auto rest = text::trim(line.substr(5));
        if (rest.starts_with("(")) {
          const size_t close = rest.find(')');
          rest = close == std::string_view::npos ? std::string_view() : text::trim(rest.substr(close + 1));
        }
        name = name_before_paren(rest);
      } else if (line.starts_with("type ")) {
        const std::string lowered = text::ascii_lower(line);
        if (lowered.find(" struct") != std::string::npos || lowered.find(" interface") != std::string::npos) {
          name = std::string(name_run(line.substr(5)));
          kind = 1;
        }
      }
      break;
    case SourceLanguage::other:
      break;
  }
  if (!name || !is_script_identifier(*name)) return std::nullopt;
  return CodeSymbol{*name, number, kind};
}

}  // namespace

SourceLanguage source_language_of_path(std::string_view path) {
  const std::string lowered = text::ascii_lower(path);
  const size_t dot = lowered.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lowered.substr(dot + 1);
  if (ext == "py") return SourceLanguage::python;
  if (ext == "rs") return SourceLanguage::rust;
  for (std::string_view js : {"js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts"}) {
    if (ext == js) return SourceLanguage::javascript;
  }
  if (ext == "go") return SourceLanguage::go;
  return SourceLanguage::other;
}

std::vector<CodeLine> code_lines(std::string_view text_in, SourceLanguage language) {
  std::vector<CodeLine> out;
  bool in_block = false;
  std::string_view python_delimiter;
  uint64_t number = 0;
  for (const auto raw : text::split_lines(text_in)) {
    ++number;
    std::string_view line = trim_start(raw);
    if (language == SourceLanguage::python) {
      if (!python_delimiter.empty()) {
        if (line.find(python_delimiter) != std::string_view::npos) python_delimiter = {};
        continue;
      }
      if (line.starts_with("\"\"\"") || line.starts_with("'''")) {
        const std::string_view delimiter = line.substr(0, 3);
        if (line.substr(3).find(delimiter) == std::string_view::npos) {
          python_delimiter =
              line.starts_with("\"\"\"") ? std::string_view("\"\"\"") : std::string_view("'''");
        }
        continue;
      }
      if (line.starts_with("#")) continue;
      line = cut_python_comment(line);
    } else {
      if (in_block) {
        const size_t close = line.find("*/");
        if (close == std::string_view::npos) continue;
        in_block = false;
        line = trim_start(line.substr(close + 2));
      }
      if (line.starts_with("/*")) {
        const size_t close = line.find("*/", 2);
        if (close == std::string_view::npos) {
          in_block = true;
          continue;
        }
        line = trim_start(line.substr(close + 2));
      }
      if (line.starts_with("//") || line.starts_with("*")) continue;
    }
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) out.push_back({number, std::string(trimmed)});
  }
  return out;
}

std::vector<CodeSymbol> symbols_of(std::string_view text_in, SourceLanguage language) {
  std::vector<CodeSymbol> out;
  for (const auto& line : code_lines(text_in, language)) {
    if (auto symbol = symbol_of_line(line.text, language, line.number)) out.push_back(std::move(*symbol));
  }
  return out;
}

std::vector<SourceConstant> constants_of(std::string_view text_in, SourceLanguage language) {
  std::vector<SourceConstant> out;
  for (const auto& line : code_lines(text_in, language)) {
    const std::string_view l = line.text;
    std::optional<std::string> name;
    for (std::string_view prefix : {"pub const ", "const "}) {
      if (!l.starts_with(prefix)) continue;
      const auto rest = l.substr(prefix.size());
      const std::string candidate(rest.substr(0, rest.find_first_of(":= \t")));
      if (!candidate.empty() && (language == SourceLanguage::rust || is_upper_snake_name(candidate)))
        name = candidate;
      break;
    }
    if (!name) {
      const size_t end = l.find_first_of(":=, \t");
      const std::string first(l.substr(0, end));
      const auto after = end == std::string_view::npos ? std::string_view() : text::trim(l.substr(end));
      if (is_upper_snake_name(first) &&
          (after.starts_with("=") || after.starts_with(":") || after.starts_with(","))) {
        name = first;
      }
    }
    if (name) out.push_back({line.number, *name});
  }
  return out;
}

std::optional<uint64_t> symbol_line(std::string_view text_in, SourceLanguage language,
                                    std::string_view name) {
  for (const auto& s : symbols_of(text_in, language)) {
    if (s.name == name) return s.line;
  }
  for (const auto& c : constants_of(text_in, language)) {
    if (c.name == name) return c.line;
  }
  return std::nullopt;
}

std::vector<std::string> leading_comment_lines(std::string_view text_in) {
  std::vector<std::string> out;
  for (const auto raw : text::split_lines(text_in)) {
    const auto line = trim_start(raw);
    if (!(line.starts_with("//") || line.starts_with("#!") || line.starts_with("/*") ||
          line.starts_with("*")))
      break;
    out.emplace_back(raw);
  }
  return out;
}

std::string instruction_core(std::string_view task) {
  std::string t(text::trim(task));
  if (t.starts_with("In the file ")) {
    const size_t comma = t.find(',', 12);
    if (comma != std::string::npos) t = std::string(trim_start(std::string_view(t).substr(comma + 1)));
  }
  for (std::string_view marker : {" Edit only that file", " edit only that file", " Follow the existing code",
                                  " follow the existing code"}) {
    const size_t at = t.find(marker);
    if (at == std::string::npos) continue;
    t.resize(at);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
      t.pop_back();
  }
  return t;
}

int classify_naming_style(std::string_view id) {
  std::string letters;
  for (const char c : id) {
    if (upper(c) || lower(c)) letters += c;
  }
  if (letters.empty()) return kStyleUnknown;
  const bool underscore = id.find('_') != std::string_view::npos;
  if (underscore &&
      std::all_of(id.begin(), id.end(), [](char c) { return upper(c) || digit(c) || c == '_'; })) {
    return 3;
  }
  if (underscore &&
      std::all_of(id.begin(), id.end(), [](char c) { return lower(c) || digit(c) || c == '_'; })) {
    return 0;
  }
  const bool any_lower = std::any_of(letters.begin(), letters.end(), lower);
  const bool any_upper = std::any_of(letters.begin(), letters.end(), upper);
  if (upper(letters.front())) return underscore ? kStyleUnknown : (any_lower ? 2 : kStyleUnknown);
  if (!underscore) return any_upper ? 1 : 0;
  return kStyleUnknown;
}

std::string_view naming_style_name(int style) {
  switch (style) {
    case 0:
      return "snake_case";
    case 1:
      return "camelCase";
    case 2:
      return "PascalCase";
    case 3:
      return "SCREAMING_SNAKE";
    default:
      return "";
  }
}

std::string compose_name(const std::vector<std::string>& parts, int style) {
  const auto capitalised = [](std::string part) {
    part = text::ascii_lower(part);
    if (!part.empty() && lower(part[0])) part[0] = static_cast<char>(part[0] - 'a' + 'A');
    return part;
  };
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (style == 1) {
      out += i == 0 ? text::ascii_lower(parts[i]) : capitalised(parts[i]);
    } else if (style == 2) {
      out += capitalised(parts[i]);
    } else {
      if (i > 0) out += '_';
      out += parts[i];
    }
  }
  if (style == 3) {
    for (auto& c : out) {
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::vector<std::string> identifier_parts(std::string_view id) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i <= id.size(); ++i) {
    const char c = i < id.size() ? id[i] : '\0';
    const bool alnum = i < id.size() && (upper(c) || lower(c) || digit(c));
    if (alnum && upper(c) && !current.empty() && lower(id[i - 1])) {
      parts.push_back(text::ascii_lower(current));  // a case change keeps any part
      current.clear();
    }
    if (alnum) {
      current += c;
      continue;
    }
    if (current.size() >= 2) parts.push_back(text::ascii_lower(current));
    current.clear();
  }
  return parts;
}

size_t count_shared_parts(std::string_view identifier, const std::vector<std::string>& words) {
  size_t shared = 0;
  for (const auto& part : identifier_parts(identifier)) {
    if (std::find(words.begin(), words.end(), part) != words.end()) ++shared;
  }
  return shared;
}

bool is_upper_snake_name(std::string_view name) {
  return name.find('_') != std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char c) { return upper(c) || digit(c) || c == '_'; });
}

bool is_script_identifier(std::string_view s) {
  if (s.empty() || !(upper(s[0]) || lower(s[0]) || s[0] == '_' || s[0] == '$')) return false;
  return std::all_of(s.begin(), s.end(), name_char);
}

}  // namespace sivo::operator_::code_checks
