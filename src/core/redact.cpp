// Redaction of sensitive text and JSON values.
#include "core/redact.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/chat_clip.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::redact {
namespace {

constexpr std::array<std::string_view, 6> kExemptWords = {"tokens",    "keys",    "secrets",
                                                          "passwords", "cookies", "credentials"};
constexpr std::array<std::string_view, 6> kExemptKeys = {"count",      "usage",       "n_tokens",
                                                         "num_tokens", "token_count", "tokens_used"};

// A run of these at least this long that mixes upper case, lower case and digits looks like a key.
constexpr size_t kKeyLikeRunChars = 20;
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles)
    if (haystack.find(n) != std::string_view::npos) return true;
  return false;
}

template <size_t N>
bool equals_any(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// A line marker as a key marker: trailing ':' and then trailing '=' removed.
std::string_view key_form(std::string_view marker) {
  while (!marker.empty() && marker.back() == ':') marker.remove_suffix(1);
  while (!marker.empty() && marker.back() == '=') marker.remove_suffix(1);
  return marker;
}

bool is_sensitive_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  for (std::string_view marker : kSensitiveLineMarkers)
    if (lower.find(key_form(marker)) != std::string::npos) return true;
  return false;
}

bool is_sensitive_chat_key(std::string_view key) {
  return contains_any(text::ascii_lower(key), kSensitiveKeyMarkers);
}

// Strips characters for which `pred` holds from both ends.
template <class Pred>
std::string_view strip_if(std::string_view s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

// The shared walk of both JSON redactions; they differ in how strings are treated and which keys
// are hidden.
template <class StringFn, class KeyFn>
nlohmann::json redact_walk(const nlohmann::json& value, StringFn redact_string, KeyFn sensitive_key) {
  if (value.is_string()) return redact_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redact_walk(element, redact_string, sensitive_key));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      if (!is_redaction_exempt_key(key) && sensitive_key(key))
        out[key] = kRedactedValue;
      else
        out[key] = redact_walk(member, redact_string, sensitive_key);
    }
    return out;
  }
  return value;
}

}  // namespace

bool is_redaction_exempt_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  if (equals_any(lower, kExemptKeys)) return true;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !is_ascii_alnum(lower[i])) ++i;
    const size_t start = i;
    while (i < lower.size() && is_ascii_alnum(lower[i])) ++i;
    if (i > start && equals_any(std::string_view(lower).substr(start, i - start), kExemptWords)) return true;
  }
  return false;
}

std::string redact_sensitive_line(std::string_view line) {
  if (contains_any(text::ascii_lower(line), kSensitiveLineMarkers)) return std::string(kRedactedLine);
  return std::string(line);
}

std::string redact_sensitive_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out += redact_sensitive_line(line);
  }
  return out;
}

nlohmann::json redact_json_value(const nlohmann::json& value) {
  return redact_walk(
      value, [](const std::string& s) { return redact_sensitive_lines(s); }, is_sensitive_key);
}

std::string redact_payload_text(std::string_view text) {
  nlohmann::json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded()) return redact_sensitive_lines(text);
  try {
    return dump_json(redact_json_value(parsed));
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string redacted_first_line(std::string_view text, size_t max_chars) {
  std::string_view line;
  for (std::string_view candidate : text::split_lines(text)) {
    line = text::trim(candidate);
    if (!line.empty()) break;
  }
  if (line.empty()) return "[empty body]";
  const std::string shown = redact_sensitive_line(line);
  std::string out;
  out.reserve(shown.size());
  size_t i = 0;
  while (i < shown.size()) {
    if (!is_key_char(shown[i])) {
      out.push_back(shown[i++]);
      continue;
    }
    const size_t start = i;
    bool upper = false, lower = false, digit = false;
    for (; i < shown.size() && is_key_char(shown[i]); ++i) {
      upper = upper || (shown[i] >= 'A' && shown[i] <= 'Z');
      lower = lower || (shown[i] >= 'a' && shown[i] <= 'z');
      digit = digit || (shown[i] >= '0' && shown[i] <= '9');
    }
    const std::string_view run = std::string_view(shown).substr(start, i - start);
    out += run.size() >= kKeyLikeRunChars && upper && lower && digit ? std::string_view("****") : run;
  }
  return text::utf8_prefix_chars(out, max_chars);
}

nlohmann::json redact_json_for_chat(const nlohmann::json& value) {
  return redact_walk(
      value, [](const std::string& s) { return clip_output_for_chat(s); }, is_sensitive_chat_key);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits at `at` (at least one) and where they end; none when there are none.
std::optional<size_t> digits_end(std::string_view line, size_t at) {
  size_t i = at;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == at) return std::nullopt;
  return i;
}

// Where a line of tool output stands: "<file> line N" for a search hit or context line, "<source>
// line N" for a numbered line, else `source` (or "this output").
std::string credential_location(std::string_view line, std::string_view source) {
  const std::string file = source.empty() ? std::string("this output") : std::string(source);
  // A numbered line: "N#tag:" (an anchored read) or "N:" / "N-" (a one-file search).
  if (const auto end = digits_end(line, 0); end && *end < line.size()) {
    const char after = line[*end];
    if (after == '#' || after == ':' || after == '-')
      return file + " line " + std::string(line.substr(0, *end));
  }
  // A search hit "file:N:" first, then a context line "file-N-".
  for (const char mark : {':', '-'}) {
    for (size_t at = line.find(mark); at != std::string_view::npos && at > 0; at = line.find(mark, at + 1)) {
      const auto end = digits_end(line, at + 1);
      if (end && *end < line.size() && line[*end] == mark)
        return std::string(line.substr(0, at)) + " line " + std::string(line.substr(at + 1, *end - at - 1));
    }
  }
  return file;
}

bool has_key_like_word(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (!is_key_char(line[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    bool upper = false, lower = false, digit = false;
    for (; i < line.size() && is_key_char(line[i]); ++i) {
      upper = upper || (line[i] >= 'A' && line[i] <= 'Z');
      lower = lower || (line[i] >= 'a' && line[i] <= 'z');
      digit = digit || is_digit(line[i]);
    }
    const std::string_view run = line.substr(start, i - start);
    if (run.size() >= kKeyLikeRunChars && upper && lower && digit) return true;
    for (const auto prefix : kSecretKeyPrefixes)
      if (run.starts_with(prefix) && run.size() >= prefix.size() + 16) return true;
  }
  return false;
}

}  // namespace

bool holds_credential(std::string_view line) {
  return contains_any(text::ascii_lower(line), kSensitiveLineMarkers) || has_key_like_word(line);
}

std::string withhold_credential_lines(std::string_view output, std::string_view source) {
  std::string out;
  out.reserve(output.size());
  bool first = true;
  for (std::string_view line : text::split_lines(output)) {
    if (!first) out.push_back('\n');
    first = false;
    if (holds_credential(line))
      out += std::string(kWithheldCredentialPrefix) + credential_location(line, source) + "]";
    else
      out += line;
  }
  return out;
}

bool is_token_separator(char c) { return !(is_ascii_alnum(c) || c == '-' || c == '_'); }

std::string mask_secret_word(std::string_view piece, bool& after_keyword) {
  // The word is the piece without its trailing white space.
  size_t word_end = piece.size();
  for (size_t i = 0; i < piece.size();) {
    const size_t ws = text::white_space_len(piece, i);
    if (ws > 0) {
      word_end = i;
      break;
    }
    ++i;
  }
  const std::string_view word = piece.substr(0, word_end);
  const std::string_view trailing = piece.substr(word_end);
  const std::string_view core = strip_if(word, is_token_separator);
  size_t alnum = 0;
  for (char c : core) alnum += is_ascii_alnum(c) ? 1 : 0;

  bool masked = false;
  for (auto prefix : kSecretKeyPrefixes) masked = masked || core.starts_with(prefix);
  masked = masked || (after_keyword && alnum >= 6);
  masked = masked || (alnum >= 24 && !text::contains(core, "/") && !text::contains(core, "."));

  const std::string keyword = text::ascii_lower(strip_if(word, [](char c) { return !is_ascii_alnum(c); }));
  after_keyword = false;
  after_keyword = equals_any(keyword, kSecretNamingWords);
  if (!masked) return std::string(piece);
  return "****" + std::string(trailing);
}

std::string mask_secrets_in_text(std::string_view text) {
  std::string out;
  bool flag = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t ws = text::white_space_len(text, i);
    if (ws > 0) {
      out += mask_secret_word(text.substr(start, i + ws - start), flag);
      i += ws;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) out += mask_secret_word(text.substr(start), flag);
  return out;
}

}  // namespace sivo::redact
