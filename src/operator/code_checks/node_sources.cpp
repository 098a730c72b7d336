#include "operator/code_checks/node_sources.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace sivo::operator_::code_checks {

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_identifier_run(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), ident_char);
}

std::string without_whitespace(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  }
  return out;
}

// "const", "let" or "var" followed directly by an identifier (blanks already removed).
std::optional<std::string> declared_binding(std::string_view left) {
  for (std::string_view keyword : {"const", "let", "var"}) {
    if (left.starts_with(keyword) && is_identifier_run(left.substr(keyword.size()))) {
      return std::string(left.substr(keyword.size()));
    }
  }
  return std::nullopt;
}

std::string file_name_lowered(std::string_view path) {
  const size_t slash = path.rfind('/');
  return text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

constexpr std::array<std::string_view, 12> kEntryNames = {
    "server.js", "server.mjs", "server.cjs", "app.js",   "app.mjs",   "app.cjs",
    "main.js",   "main.mjs",   "main.cjs",   "index.js", "index.mjs", "index.cjs"};

bool is_entry_name(std::string_view name) {
  return std::find(kEntryNames.begin(), kEntryNames.end(), name) != kEntryNames.end();
}

}  // namespace

std::string blank_js_comments(std::string_view s) {
  std::string out(s);
  enum { code, string, line_comment, block_comment } state = code;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (state) {
      case code:
        if (is_quote(c)) {
          state = string;
          quote = c;
        } else if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
          state = s[i + 1] == '/' ? line_comment : block_comment;
          out[i] = out[i + 1] = ' ';
          ++i;
        }
        break;
      case string:
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          state = code;
        }
        break;
      case line_comment:
        if (c == '\n') {
          state = code;
        } else {
          out[i] = ' ';
        }
        break;
      case block_comment:
        if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

std::string blank_js_comments_and_strings(std::string_view source) {
  std::string out = blank_js_comments(source);
  char quote = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (quote == 0) {
      if (is_quote(c)) quote = c;
      continue;
    }
    if (c == '\\') {
      out[i] = ' ';
      if (i + 1 < out.size() && out[i + 1] != '\n') out[++i] = ' ';
    } else if (c == quote) {
      quote = 0;
    } else if (c != '\n') {
      out[i] = ' ';
    }
  }
  return out;
}

std::string normalize_module_spec(std::string_view module) {
  std::string s(text::trim(module));
  while (s.starts_with("./")) s.erase(0, 2);
  for (std::string_view ext : {".js", ".mjs", ".cjs"}) {
    while (s.ends_with(ext)) s.resize(s.size() - ext.size());
  }
  std::replace(s.begin(), s.end(), '\\', '/');
  return text::ascii_lower(s);
}

std::optional<RequireSite> find_local_require(std::string_view source, std::string_view module) {
  const std::string s = blank_js_comments(source);
  const std::string wanted = normalize_module_spec(module);
  const auto space = [&](size_t k) {
    return k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r' || s[k] == '\f');
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_quote(c)) {
      // Skip a string literal.
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (s.compare(i, 7, "require") != 0 || (i > 0 && ident_char(s[i - 1])) ||
        (i + 7 < s.size() && ident_char(s[i + 7]))) {
      ++i;
      continue;
    }
    const size_t start = i;
    size_t k = i + 7;
    while (space(k)) ++k;
    if (k >= s.size() || s[k] != '(') {
      i = start + 7;
      continue;
    }
    ++k;
    while (space(k)) ++k;
    if (k >= s.size() || (s[k] != '"' && s[k] != '\'')) {
      i = start + 7;
      continue;
    }
    const char q = s[k];
    std::string literal;
    size_t m = k + 1;
    for (; m < s.size() && s[m] != q; ++m) {
      if (s[m] == '\\' && m + 1 < s.size()) ++m;
      literal += s[m];
    }
    if (m >= s.size()) return std::nullopt;  // an unterminated literal ends the search
    ++m;
    while (space(m)) ++m;
    if (m >= s.size() || s[m] != ')') {
      i = start + 7;
      continue;
    }
    const size_t end = m + 1;
    if (normalize_module_spec(literal) != wanted) {
      i = end;
      continue;
    }
    RequireSite site{std::nullopt, start, end};
    const size_t boundary = s.find_last_of("\n;{}", start == 0 ? std::string::npos : start - 1);
    const size_t from = start == 0 || boundary == std::string::npos ? 0 : boundary + 1;
    const auto before = text::trim(std::string_view(s).substr(from, start - from));
    const size_t eq = before.rfind('=');
    if (eq != std::string_view::npos) {
      const auto left = text::trim(before.substr(0, eq));
      for (std::string_view keyword : {"const ", "let ", "var "}) {
        if (!left.starts_with(keyword)) continue;
        const auto name = text::trim(left.substr(keyword.size()));
        if (is_identifier_run(name)) site.binding = std::string(name);
      }
    }
    return site;
  }
  return std::nullopt;
}

std::vector<std::string> http_server_bindings(const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  for (const auto& statement : statements) {
    const std::string s = without_whitespace(blank_js_comments_and_strings(statement));
    if (s.find("createServer(") == std::string::npos) continue;
    const size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    if (auto name = declared_binding(std::string_view(s).substr(0, eq))) out.push_back(*name);
  }
  return out;
}

std::vector<std::string> factory_bindings(const std::vector<std::string>& statements,
                                          const std::vector<std::string>& factories) {
  std::vector<std::string> out;
  for (const auto& statement : statements) {
    const std::string s = without_whitespace(blank_js_comments_and_strings(statement));
    const size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    const auto name = declared_binding(std::string_view(s).substr(0, eq));
    if (!name) continue;
    const std::string_view right = std::string_view(s).substr(eq + 1);
    for (const auto& factory : factories) {
      if (right.starts_with(factory + "(") || right.starts_with("new" + factory + "(")) {
        out.push_back(*name);
        break;
      }
    }
  }
  return out;
}

bool contains_standalone_call(std::string_view source, std::string_view callee, std::string_view first,
                              std::string_view second) {
  if (source.find("if(false)") != std::string_view::npos || source.find("if(0)") != std::string_view::npos) {
    return false;
  }
  const std::string pattern = std::string(callee) + "(" + std::string(first) + "," + std::string(second);
  for (size_t at = source.find(pattern); at != std::string_view::npos; at = source.find(pattern, at + 1)) {
    if (at == 0 || !(ident_char(source[at - 1]) || source[at - 1] == '.')) return true;
  }
  return false;
}

std::optional<std::string> find_entry_file(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (is_entry_name(file_name_lowered(path))) return path;
  }
  return std::nullopt;
}

int entry_file_rank(std::string_view path) {
  const std::string name = file_name_lowered(path);
  if (name == "package.json") return 0;
  return is_entry_name(name) ? 2 : 1;
}

bool entry_file_order(std::string_view a, std::string_view b) {
  return entry_file_rank(a) < entry_file_rank(b);
}

std::optional<std::string> extract_value_after_keyword(std::string_view text_in,
                                                       const std::vector<std::string>& keywords,
                                                       bool quoted_only) {
  const std::string lowered = text::ascii_lower(text_in);
  for (const auto& keyword : keywords) {
    const size_t at = lowered.find(keyword);
    if (at == std::string::npos) continue;
    size_t i = at + keyword.size();
    while (i < text_in.size() &&
           (is_space(text_in[i]) || text_in[i] == '-' || text_in[i] == ':' || text_in[i] == '='))
      ++i;
    std::string value;
    if (i < text_in.size() && is_quote(text_in[i])) {
      const size_t close = text_in.find(text_in[i], i + 1);
      if (close == std::string_view::npos) continue;
      value = std::string(text::trim(text_in.substr(i + 1, close - i - 1)));
    } else {
      if (quoted_only) continue;
      size_t end = i;
      while (end < text_in.size() && !(is_space(text_in[end]) || text_in[end] == ';' || text_in[end] == ','))
        ++end;
      value = std::string(text_in.substr(i, end - i));
      while (value.ends_with('.')) value.pop_back();
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::code_checks
