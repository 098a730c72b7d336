#include "operator/text/request/words.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text.h"
#include "operator/text/internal_systems.h"

namespace sivo::operator_ {

namespace {

constexpr std::string_view kHeading = "## Operator request";

constexpr std::array<char32_t, 17> kQuotes = {
    U'"',      U'\'',     U'`',      U'\u2018', U'\u2019', U'\u201C', U'\u201D', U'\u2039', U'\u203A',
    U'\u00AB', U'\u00BB', U'\u300C', U'\u300D', U'\u300E', U'\u300F', U'\uFF02', U'\uFF07'};
constexpr std::array<char32_t, 8> kFullWidthMarks = {U'\u3001', U'\u3002', U'\uFF0C', U'\uFF1B',
                                                     U'\uFF1A', U'\uFF01', U'\uFF1F', U'\u30FB'};

constexpr std::array<std::string_view, 129> kKnownExtensions = {
    "py",   "pyw",   "pyi",   "rs",     "js",         "mjs",   "cjs",  "jsx",  "ts",       "tsx",  "mts",
    "cts",  "c",     "h",     "cc",     "cpp",        "cxx",   "hpp",  "hxx",  "cs",       "go",   "rb",
    "php",  "swift", "kt",    "kts",    "java",       "scala", "clj",  "cljs", "ex",       "exs",  "erl",
    "hs",   "ml",    "mli",   "lua",    "pl",         "pm",    "r",    "jl",   "dart",     "vue",  "svelte",
    "sh",   "bash",  "zsh",   "fish",   "ps1",        "bat",   "cmd",  "sql",  "graphql",  "gql",  "proto",
    "zig",  "nim",   "v",     "html",   "htm",        "xhtml", "css",  "scss", "sass",     "less", "svg",
    "json", "json5", "jsonc", "ndjson", "yaml",       "yml",   "toml", "ini",  "cfg",      "conf", "env",
    "csv",  "tsv",   "xml",   "plist",  "properties", "lock",  "md",   "mdx",  "markdown", "rst",  "adoc",
    "txt",  "text",  "tex",   "rtf",    "pdf",        "docx",  "xlsx", "pptx", "odt",      "ods",  "png",
    "jpg",  "jpeg",  "gif",   "webp",   "bmp",        "ico",   "tiff", "avif", "wav",      "mp3",  "ogg",
    "flac", "mp4",   "webm",  "mov",    "obj",        "stl",   "glb",  "gltf", "fbx",      "ply",  "usd",
    "usda", "usdc",  "usdz",  "blend",  "dae",        "3ds",   "gd",   "tscn"};

template <size_t N>
bool in(const std::array<char32_t, N>& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

bool is_word_punctuation(char32_t c, bool with_dot) {
  if (in(kQuotes, c)) return true;
  if (c == U'\u30FB') return false;
  if (in(kFullWidthMarks, c)) return true;
  if (with_dot && c == '.') return true;
  return c < 0x80 && std::string_view(",;:?!()[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// The word without the characters `is_punct` accepts at both ends.
template <class Pred>
std::string trim_code_points(std::string_view word, Pred is_punct) {
  size_t begin = 0;
  while (begin < word.size()) {
    const auto [c, len] = decode_code_point(word, begin);
    if (!is_punct(c)) break;
    begin += len;
  }
  size_t end = begin;
  size_t kept_end = begin;
  while (end < word.size()) {
    const auto [c, len] = decode_code_point(word, end);
    end += len;
    if (!is_punct(c)) kept_end = end;
  }
  return std::string(word.substr(begin, kept_end - begin));
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool has_unsafe_name_char(std::string_view s) {
  return s.find_first_of(" ()*+,<=>{|}") != std::string_view::npos;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t cut = path.find_last_of('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::pair<char32_t, size_t> decode_code_point(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return {b, 1};
  char32_t c = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

bool is_quote_character(char32_t c) { return in(kQuotes, c); }

bool is_unicode_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_no_space_script(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr std::array<Range, 14> ranges{{{0x0E01, 0x0E4E},
                                                 {0x0E81, 0x0ECD},
                                                 {0x0F40, 0x0FBC},
                                                 {0x1000, 0x109F},
                                                 {0x1780, 0x17D3},
                                                 {0x2E80, 0x2EFF},
                                                 {0x3005, 0x3007},
                                                 {0x3040, 0x30FF},
                                                 {0x31F0, 0x31FF},
                                                 {0x3400, 0x4DBF},
                                                 {0x4E00, 0x9FFF},
                                                 {0xF900, 0xFAFF},
                                                 {0x20000, 0x2FA1F},
                                                 {0xFF66, 0xFF9D}}};
  return std::any_of(ranges.begin(), ranges.end(), [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_code_point(text, i);
    if (is_unicode_space(c) || is_no_space_script(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> split_request_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : split_words(text)) {
    std::string word;
    for (size_t i = 0; i < piece.size();) {
      const auto [c, len] = decode_code_point(piece, i);
      if (in(kFullWidthMarks, c)) {
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
      } else {
        word.append(piece.substr(i, len));
      }
      i += len;
    }
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

std::string strip_operator_request_heading(std::string_view text) {
  const size_t at = text.find(kHeading);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text::trim(text.substr(at + kHeading.size())));
}

std::string extract_core_request(std::string_view text) {
  if (const size_t at = text.find(kHeading); at != std::string_view::npos)
    text = text.substr(at + kHeading.size());
  for (std::string_view block : {std::string_view("\n\n[Recent chat context]"),
                                  std::string_view("\n\n[Recent path hints]"), kMadeFilesBlock}) {
    if (const size_t at = text.find(block); at != std::string_view::npos) text = text.substr(0, at);
  }
  return std::string(text::trim(text));
}

std::string strip_traceback_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    std::string_view lead = line;
    while (!lead.empty()) {
      const auto [c, len] = decode_code_point(lead, 0);
      if (!is_unicode_space(c)) break;
      lead.remove_prefix(len);
    }
    const bool frame = lead.starts_with("File \"") || (line.find("File \"") != std::string_view::npos &&
                                                       line.find("\", line ") != std::string_view::npos);
    if (frame || lead.starts_with("Traceback (most recent call last)")) continue;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  return out;
}

std::string trim_word_punctuation(std::string_view word) {
  return trim_code_points(word, [](char32_t c) { return is_word_punctuation(c, false); });
}

bool is_known_file_extension(std::string_view extension) {
  return std::find(kKnownExtensions.begin(), kKnownExtensions.end(), extension) != kKnownExtensions.end();
}

std::optional<std::string> bare_file_name_of_word(std::string_view raw) {
  const std::string word = trim_code_points(raw, [](char32_t c) { return is_word_punctuation(c, true); });
  if (word.empty()) return std::nullopt;
  if (word.find_first_of("<>\\") != std::string::npos || word.starts_with("/") || word.starts_with("~/") ||
      word.find(":\\") != std::string::npos || word.find(":/") != std::string::npos)
    return std::nullopt;
  const std::string_view name = last_component(word).empty() ? std::string_view(word) : last_component(word);
  const size_t first_dot = name.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  if (!std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  if (!has_ascii_letter(name.substr(0, first_dot)) || has_unsafe_name_char(name)) return std::nullopt;
  if (!is_known_file_extension(text::ascii_lower(name.substr(name.rfind('.') + 1)))) return std::nullopt;
  return word;
}

bool neighbour_is_file_name(const std::vector<std::string>& words, int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(words.size()) &&
         bare_file_name_of_word(words[index]).has_value();
}

bool is_list_connector_word(const std::vector<std::string>& words, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(words.size())) return false;
  std::string_view w = words[index];
  while (!w.empty() && std::string_view(",.:;").find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && std::string_view(",.:;").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w.empty() || text::ascii_iequals(w, "and") || text::ascii_iequals(w, "plus") || w == "&";
}

std::optional<NumberedFileName> parse_numbered_file_name(std::string_view path) {
  NumberedFileName out;
  std::string_view name = path;
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    out.dir = std::string(path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  out.ext = std::string(name.substr(dot + 1));
  const size_t digit = stem.find_first_of("0123456789");
  if (digit == std::string_view::npos) return std::nullopt;
  out.prefix = std::string(stem.substr(0, digit));
  const std::string_view digits = stem.substr(digit);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::vector<std::string> file_tokens_of_text(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string token) {
    static constexpr std::string_view kTokenPunct = "!'(),.:;?[]\"`{}";
    size_t b = 0, e = token.size();
    while (b < e && kTokenPunct.find(token[b]) != std::string_view::npos) ++b;
    while (e > b && kTokenPunct.find(token[e - 1]) != std::string_view::npos) --e;
    token = token.substr(b, e - b);
    while (!token.empty() && token.front() == '-') token.erase(0, 1);
    token = std::string(text::trim(token));
    if (token.size() <= 2 || token.find_first_of("<> \t\n") != std::string::npos) return;
    if (token.find("://") != std::string::npos) return;
    // A route of a web service ("/api/items.json", "/v1/users.json") is an address, not a file.
    if (is_http_route_mention(token, "")) return;
    const size_t cut = token.find_last_of("/\\");
    const std::string_view component =
        cut == std::string::npos ? std::string_view(token) : std::string_view(token).substr(cut + 1);
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return;
    const std::string_view ext = component.substr(dot + 1);
    if (ext.empty() || ext.size() > 12 || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return;
    if (!has_ascii_letter(component.substr(0, dot)) || has_unsafe_name_char(component)) return;
    if (!is_known_file_extension(text::ascii_lower(ext))) return;
    if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
  };
  std::string token;
  for (size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_code_point(text, i);
    if (is_unicode_space(c) || is_no_space_script(c) || in(kQuotes, c) || in(kFullWidthMarks, c)) {
      if (!token.empty()) keep(std::move(token));
      token.clear();
    } else {
      token.append(text.substr(i, len));
    }
    i += len;
  }
  if (!token.empty()) keep(std::move(token));
  return out;
}

}  // namespace sivo::operator_
