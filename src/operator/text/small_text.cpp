#include "operator/text/small_text.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.h"

namespace sivo::operator_ {

namespace {

// The next UTF-8 scalar value of `text` from `i` (a stray byte counts as itself).
char32_t next_scalar(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t len = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 1;
  if (i + len > text.size()) len = 1;
  char32_t value = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return value;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

constexpr std::array<std::string_view, 19> kTransientOrSensitive = {
    "password",     "passphrase",      "secret key",  "api key",     "access token",  "refresh token",
    "private key",  "recovery phrase", "seed phrase", "credit card", "card number",   "social security",
    "ssn",          " right now",      " today",      " tonight",    " this morning", " this afternoon",
    " this evening"};

}  // namespace

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are written as C2 80 to C2 9F.
    if (lead == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += ' ';
      i += 2;
      continue;
    }
    if (lead < 32 || lead == 127)
      out += ' ';
    else if (text[i] == '\'')
      out += "'\\''";
    else
      out += text[i];
    ++i;
  }
  return out + "'";
}

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.size() < 2) return false;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !is_word_char(text[at - 1]);
    const size_t end = at + word.size();
    const bool right = end >= text.size() || !is_word_char(text[end]);
    if (left && right) return true;
  }
  return false;
}

std::string slug_with_prefix(std::string_view prefix, size_t index, std::string_view text) {
  std::string slug = text::ascii_lower(text);
  for (char& c : slug) {
    if (!is_letter(c) && !is_digit(c)) c = '-';
  }
  for (size_t at = slug.find("--"); at != std::string::npos; at = slug.find("--")) slug.erase(at, 1);
  while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  slug = slug.substr(0, 48);
  const std::string head = std::string(prefix) + "-" + std::to_string(index + 1);
  return slug.empty() ? head : head + "-" + slug;
}

std::string normalize_to_words(std::string_view text) {
  std::string out;
  std::string word;
  for (char c : text::ascii_lower(text)) {
    if (is_letter(c) || is_digit(c)) {
      word += c;
      continue;
    }
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
    word.clear();
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

bool is_transient_or_sensitive(std::string_view text) {
  const size_t chars = text::char_count(text);
  if (chars <= 4 || chars > 240) return true;
  const std::string lower = text::ascii_lower(text);
  for (std::string_view phrase : kTransientOrSensitive) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json particle_world_fields(const nlohmann::json& object) {
  struct TextField {
    const char* key;
    const char* fallback;
    size_t limit;
  };
  static constexpr TextField kTexts[] = {
      {"title", "NEBULA", 28},
      {"subtitle", "Living Particle Worlds", 48},
      {"tagline",
       "A real-time GPU particle cosmos. 150,000 points morph between living forms with volumetric bloom, "
       "depth, and "
       "filmic color.",
       240},
      {"form1", "Spiral Galaxy", 22},
      {"form2", "Nebula Core", 22},
      {"form3", "Ion Ring", 22},
      {"form4", "Quantum Field", 22},
  };
  static constexpr std::pair<const char*, const char*> kColours[] = {
      {"colorA", "#7c5cff"}, {"colorB", "#26d0ce"}, {"colorC", "#ff5d8f"}};
  auto text_of = [&](const char* key) {
    auto it = object.find(key);
    return object.is_object() && it != object.end() && it->is_string() ? it->get<std::string>()
                                                                       : std::string();
  };
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : kTexts) {
    std::string v;
    for (char c : text_of(f.key)) {
      if (std::string_view("\n\r\"'<>\\`{}").find(c) == std::string_view::npos) v += c;
    }
    v = std::string(text::trim(v));
    out[f.key] = v.empty() ? std::string(f.fallback) : text::utf8_prefix_chars(v, f.limit);
  }
  for (const auto& [key, fallback] : kColours) {
    const std::string v(text::trim(text_of(key)));
    const bool colour = v.size() == 7 && v[0] == '#' && std::all_of(v.begin() + 1, v.end(), [](char c) {
                          return text::hex_digit_value(c) >= 0;
                        });
    out[key] = colour ? v : std::string(fallback);
  }
  return out;
}

std::string_view studio_route_name(int route) {
  static constexpr std::string_view kNames[] = {"world-lab", "3d-studio", "image-studio", "video-studio"};
  return route >= 0 && route < 4 ? kNames[route] : std::string_view();
}

bool starts_with_web_scheme(std::string_view t) {
  return t.starts_with("http://") || t.starts_with("https://");
}

std::string join_nonempty_lines(std::string_view a, std::string_view b) {
  const std::string x(text::trim(a)), y(text::trim(b));
  if (!x.empty() && !y.empty()) return x + "\n" + y;
  return x.empty() ? y : x;
}

std::vector<ChecklistItem> parse_todo_checklist(std::string_view plan) {
  std::vector<ChecklistItem> items;
  for (std::string_view raw : text::split_lines(plan)) {
    const std::string_view line = text::trim(raw);
    std::optional<ChecklistItem> item;
    if (line.size() > 2 && is_digit(line[0])) {
      for (std::string_view mark : {". ", ") "}) {
        if (const size_t at = line.find(mark); at != std::string_view::npos) {
          item = ChecklistItem{std::string(line.substr(at + 2)), false};
          break;
        }
      }
    } else if (line.starts_with("- [ ] ")) {
      item = ChecklistItem{std::string(line.substr(6)), false};
    } else if (line.starts_with("- [x] ")) {
      item = ChecklistItem{std::string(line.substr(6)), true};
    }
    if (!item) continue;
    item->text = std::string(text::trim(item->text));
    if (!item->text.empty()) items.push_back(std::move(*item));
  }
  return items;
}

int64_t char_balance(char32_t open, char32_t close, std::string_view text) {
  int64_t balance = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    if (c == open)
      ++balance;
    else if (c == close)
      --balance;
  }
  return balance;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::vector<std::string_view> blank_separated_words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    size_t j = i;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) == 0) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string single_spaced(std::string_view text) {
  std::string out;
  for (const std::string_view word : blank_separated_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

size_t utf8_boundary_before(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

std::string collapsed_within(std::string_view text, size_t limit) {
  const std::string collapsed = text::collapse_white_space(text);
  if (text::char_count(collapsed) <= limit) return collapsed;
  return text::utf8_prefix_chars(collapsed, limit - 3) + "...";
}

void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

namespace {

template <class Text>
std::string join_all(const std::vector<Text>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  return join_all(items, separator);
}

std::string join_texts(const std::vector<std::string_view>& items, std::string_view separator) {
  return join_all(items, separator);
}

}  // namespace sivo::operator_
