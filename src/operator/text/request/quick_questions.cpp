#include "operator/text/request/quick_questions.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "operator/text/internal_systems.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

namespace {

constexpr std::array<std::string_view, 12> kStudioPhrases = {
    "vudir odi",        "world-lab",       "3d studio",  "3d-studio",      "image studio",   "video studio",
    "drive_studio_app", "open_studio_app", "studio app", "use the studio", "via the studio", "in the studio"};
constexpr std::array<std::string_view, 19> kSourceExtensions = {
    "py",  "rs", "go", "rb",  "java", "kt",    "swift", "cpp", "cc", "cxx",
    "hpp", "cs", "sh", "php", "lua",  "scala", "jl",    "c",   "h"};
constexpr std::array<std::string_view, 12> kNoChangePhrases = {
    "do not modify",     "don't modify",     "do not change", "don't change", "do not edit", "don't edit",
    "without modifying", "without changing", "read-only",     "read only",    "don't touch", "do not touch"};
constexpr std::array<std::string_view, 33> kWriteVerbs = {
    "create ",   "copy ",      "copies ",   "move ",      "save ",      "collect ",   "gather ",
    "put them ", "put it ",    "design a ", "design an ", "design me ", "design my ", "prototype ",
    "build ",    "make ",      "write ",    "add ",       "fix ",       "edit ",      "modify ",
    "change ",   "implement ", "generate ", "refactor",   "install ",   "deploy",     "delete ",
    "rename",    "replace ",   "update ",   "append ",    "remove "};
constexpr std::array<std::string_view, 24> kReadVerbs = {
    "read ",     "show ",    "open ",       "inspect",  "look at",    "look in",  "look through", "summarize",
    "summarise", "explain",  "describe",    "count ",   "list ",      "tell me",  "what is in",   "what's in",
    "what does", "how many", "contents of", "is there", "do you see", "check if", "find ",        "how much"};
constexpr std::array<std::string_view, 13> kWebReadWords = {
    "tell me", "what is", "what's", "summarize", "summarise", "describe",    "explain",
    "extract", "<h1>",    " h1",    "title",     "headline",  "main heading"};
constexpr std::array<std::string_view, 14> kWebPhrases = {
    "open the website",   "open this website",   "open the web page",  "open the webpage", "open this page",
    "browse the website", "browse the web page", "browse the webpage", "browse the web",   "fetch the url",
    "fetch this url",     "use your web tools",  "use the web tools",  "use web tools"};
constexpr std::array<std::string_view, 19> kFileLikeHostEnds = {
    ".md",  ".txt", ".json", ".rs",   ".js",  ".ts",  ".tsx", ".jsx", ".html", ".htm",
    ".css", ".py",  ".toml", ".yaml", ".yml", ".csv", ".svg", ".sql", ".log"};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a needle starts a word somewhere in the text: "read " is in "read the file" but not in
// "fresh bread and rolls".
template <size_t N>
bool starts_a_word_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [text](std::string_view n) {
    for (size_t at = text.find(n); at != std::string_view::npos; at = text.find(n, at + 1))
      if (at == 0 || !is_alnum(text[at - 1])) return true;
    return false;
  });
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string strip_non_alnum(std::string_view w) {
  size_t b = 0, e = w.size();
  while (b < e && !is_alnum(w[b])) ++b;
  while (e > b && !is_alnum(w[e - 1])) --e;
  return text::ascii_lower(w.substr(b, e - b));
}

}  // namespace

bool mentions_studio_app(std::string_view request) {
  return contains_any(text::ascii_lower(request), kStudioPhrases);
}

bool request_names_source_file(std::string_view request) {
  const std::string lower = text::ascii_lower(strip_operator_request_heading(request));
  for (std::string_view ext : kSourceExtensions) {
    const std::string needle = "." + std::string(ext);
    for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
      const size_t end = at + needle.size();
      const bool before = at > 0 && (is_alnum(lower[at - 1]) || lower[at - 1] == '_' || lower[at - 1] == '-');
      if (before && (end >= lower.size() || !is_alnum(lower[end]))) return true;
    }
  }
  return false;
}

bool is_url_edge_punctuation(char c) {
  return std::string_view("!\"'(),:;?[]{}").find(c) != std::string_view::npos;
}

bool looks_like_url_or_domain(std::string_view word) {
  std::string_view w = text::trim(word);
  while (!w.empty() && is_url_edge_punctuation(w.front())) w.remove_prefix(1);
  while (!w.empty() && is_url_edge_punctuation(w.back())) w.remove_suffix(1);
  while (!w.empty() && w.back() == '.') w.remove_suffix(1);
  if (w.empty()) return false;
  const std::string lower = text::ascii_lower(w);
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("www.")) return true;
  if (lower.starts_with("/") || lower.starts_with("./") || lower.starts_with("../")) return false;
  const std::string host = lower.substr(0, lower.find('/'));
  if (host.empty() || host.find('.') == std::string::npos) return false;
  for (std::string_view end : kFileLikeHostEnds) {
    if (host.ends_with(end)) return false;
  }
  const std::string top = host.substr(host.rfind('.') + 1);
  return top.size() >= 2 && top.size() <= 24 && std::all_of(top.begin(), top.end(), is_letter);
}

bool mentions_web_target(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
      lower.find("www.") != std::string::npos || contains_any(lower, kWebPhrases))
    return true;
  const std::vector<std::string> words = split_words(request);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string w = strip_non_alnum(words[i]);
    if ((w == "open" || w == "visit" || w == "browse" || w == "fetch") && i + 1 < words.size() &&
        looks_like_url_or_domain(words[i + 1]))
      return true;
    if (w == "go" && i + 2 < words.size() && strip_non_alnum(words[i + 1]) == "to" &&
        looks_like_url_or_domain(words[i + 2]))
      return true;
  }
  return false;
}

std::string blank_no_change_phrases(std::string_view lower) {
  std::string out = std::string(lower) + " ";
  for (std::string_view phrase : kNoChangePhrases) {
    for (size_t at = out.find(phrase); at != std::string::npos; at = out.find(phrase, at + 1))
      out.replace(at, phrase.size(), " ");
  }
  return out;
}

bool is_local_read_request(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const bool no_change = contains_any(lower, kNoChangePhrases);
  const std::string blanked = blank_no_change_phrases(lower);
  if (mentions_web_target(request)) return false;
  if (contains_any(blanked, kWriteVerbs)) return false;
  return no_change || starts_a_word_any(blanked, kReadVerbs);
}

bool is_web_read_request(std::string_view request) {
  if (!mentions_web_target(request)) return false;
  const std::string blanked = blank_no_change_phrases(text::ascii_lower(request));
  if (contains_any(blanked, kWriteVerbs)) return false;
  return starts_a_word_any(blanked, kWebReadWords);
}

bool answerable_without_files(std::string_view request, bool answerable_from_message_alone) {
  if (text::trim(request).empty() || extract_path_mentions(request)) return false;
  for (const auto& token : split_words(request)) {
    std::string_view t = token;
    auto edge = [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c)) &&
             c != '_' && c != '.' && c != '/' && c != '-';
    };
    while (!t.empty() && edge(t.front())) t.remove_prefix(1);
    while (!t.empty() && edge(t.back())) t.remove_suffix(1);
    const size_t slash = t.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view ext = name.substr(dot + 1), stem = name.substr(0, dot);
    // "3.14" is a number: a file's stem has a letter.
    if (ext.size() >= 2 && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), is_alnum) &&
        std::any_of(stem.begin(), stem.end(), is_letter))
      return false;
  }
  return answerable_from_message_alone;
}

}  // namespace sivo::operator_
