// Nearly-JSON repair and reply clean-up. The repairs are deliberately few and fixed: each builds
// one candidate text and the first candidate that parses strictly wins, so a repair never
// guesses beyond what the model plainly meant.
#include "providers/json_repair.h"

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "providers/msg_sanitize.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

// T with every comma removed whose next non-white-space character is "}" or "]".
std::string drop_trailing_commas(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ',') {
      const size_t next = text::skip_white_space(t, i + 1);
      if (next < t.size() && (t[next] == '}' || t[next] == ']')) continue;
    }
    out += t[i];
  }
  return out;
}

std::string escape_raw_controls(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\' && i + 1 < t.size() && t[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strings holding an escape JSON does not know are rewritten so that every character in them is
// literal (a Windows path with single backslashes is the common case).
std::string literalise_faulty_strings(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    bool faulty = false;
    bool closed = false;
    while (j < s.size()) {
      const char c = s[j];
      if (c == '\\') {
        if (j + 1 >= s.size()) {
          faulty = true;
          j = s.size();
          break;
        }
        const char e = s[j + 1];
        if (e == 'u') {
          if (!(j + 5 < s.size() && is_hex(s[j + 2]) && is_hex(s[j + 3]) && is_hex(s[j + 4]) &&
                is_hex(s[j + 5]))) {
            faulty = true;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                   e != 't') {
          faulty = true;
        }
        j += 2;
        continue;
      }
      if (c == '"') {
        closed = true;
        break;
      }
      ++j;
    }
    const size_t end = std::min(j, s.size());
    const std::string_view inner = s.substr(i + 1, end - (i + 1));
    out += '"';
    if (faulty) {
      for (const char c : inner) {
        if (c == '\\') {
          out += "\\\\";
        } else if (c == '"') {
          out += "\\\"";
        } else {
          out += c;
        }
      }
    } else {
      out.append(inner);
    }
    if (closed) {
      out += '"';
      i = end + 1;
    } else {
      i = s.size();
    }
  }
  return out;
}

std::string append_missing_closers(std::string_view s) {
  long braces = 0, brackets = 0;
  for (const char c : s) {
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
  }
  std::string out(s);
  if (braces > 0) out.append(static_cast<size_t>(braces), '}');
  if (brackets > 0) out.append(static_cast<size_t>(brackets), ']');
  return out;
}

std::optional<json> first_balanced_object(std::string_view t) {
  const size_t start = t.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return parse_strict_json(t.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> parse_strict_json(std::string_view text) {
  json value = parse_json_or_discarded(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> repair_model_json(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (auto v = parse_strict_json(t)) return v;
  const std::string s1 = drop_trailing_commas(t);
  if (auto v = parse_strict_json(s1)) return v;
  if (auto v = parse_strict_json(escape_raw_controls(t))) return v;
  if (auto v = parse_strict_json(literalise_faulty_strings(s1))) return v;
  if (auto v = parse_strict_json(append_missing_closers(s1))) return v;
  return first_balanced_object(t);
}

std::string extract_fenced_code(std::string_view reply) {
  const std::string cleaned = text::trimmed(remove_think_blocks(reply));
  const size_t fence = cleaned.find("```");
  if (fence == std::string::npos) return cleaned;
  std::string_view rest = std::string_view(cleaned).substr(fence + 3);
  if (rest.starts_with("python")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("py")) {
    rest.remove_prefix(2);
  }
  if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  } else if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  }
  const size_t close = rest.find("```");
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return text::trimmed(rest);
}

std::optional<std::string> extract_content_string(std::string_view text) {
  const size_t key = text.find("\"content\"");
  if (key == std::string_view::npos) return std::nullopt;
  size_t i = text::skip_white_space(text, key + 9);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  i = text::skip_white_space(text, i + 1);
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  std::string value;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= text.size()) break;
      const char e = text[++i];
      value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      continue;
    }
    value += c;
  }
  if (text::is_blank(value)) return std::nullopt;
  return value;
}

}  // namespace sivo::providers
