#include "operator/text/request/app_control_intent.h"

#include <array>
#include <cctype>
#include <vector>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {
namespace {

struct PhraseRow {
  std::vector<std::string_view> phrases;
  std::string_view action;
  std::string_view value;
};

const std::vector<PhraseRow>& phrase_rows() {
  static const std::vector<PhraseRow> rows = {
      {{"dark theme", "dark mode"}, "set_theme", "dark"},
      {{"light theme", "light mode"}, "set_theme", "light"},
      {{"midnight theme", "midnight mode", "switch to midnight", "set theme to midnight"},
       "set_theme",
       "midnight"},
      {{"open the dashboard", "open dashboard", "go to dashboard", "go to the dashboard"},
       "open_page",
       "dashboard"},
      {{"open the workbench", "open workbench", "go to workbench", "go to the workbench"},
       "open_page",
       "rarerorid"},
      {{"open chat", "open the chat"}, "open_page", "chat"},
      {{"open settings", "open the settings"}, "open_settings", "essentials"},
      {{"open the editor", "code editor", "open vscode", "open vs code"}, "open_editor", ""},
      {{"use all gpus", "all gpus"}, "set_gpu_mode", "all"},
      {{"single gpu", "one gpu"}, "set_gpu_mode", "single"},
      {{"cat mascot", "cat companion", "change the mascot to the cat", "use the cat"}, "set_mascot", "cat"},
      {{"vavez mascot", "quetzal mascot", "bird mascot", "default mascot", "vavez companion",
        "quetzal companion", "bird companion", "default companion", "change the mascot to vavez",
        "change the mascot to quetzal", "change the mascot to the bird", "change the mascot to default",
        "use the vavez", "use the quetzal", "use the bird", "use the default"},
       "set_mascot",
       "vavez"},
  };
  return rows;
}

constexpr std::array<std::string_view, 20> kBlockers = {
    "build", "create", "write", "implement", "fix",     "refactor", "delete", "remove",  "wipe",   "logs",
    "file",  "files",  "about", "discuss",   "because", "whether",  "essay",  "instead", "versus", "enough"};
constexpr std::array<std::string_view, 18> kQuestionWords = {
    "how",   "why",  "what", "whats", "is",    "are",  "should", "can",  "could",
    "would", "does", "do",   "did",   "which", "when", "who",    "will", "whether"};
constexpr std::array<std::string_view, 23> kAccents = {
    "black",  "blue",   "brown", "coral",   "cyan",   "gold",  "gray",   "grey",
    "green",  "indigo", "lime",  "magenta", "mint",   "navy",  "orange", "pink",
    "purple", "red",    "rose",  "teal",    "violet", "white", "yellow"};

// Whole-word occurrence: both sides padded with a space.
bool occurs(const std::string& padded_words, std::string_view phrase) {
  return padded_words.find(" " + normalize_to_words(phrase) + " ") != std::string::npos;
}

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (const std::string_view w : list)
    if (w == word) return true;
  return false;
}

bool is_link_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("#%&+-./:=?_~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> first_link(std::string_view request) {
  for (const std::string_view raw : blank_separated_words(request)) {
    size_t begin = 0;
    size_t end = raw.size();
    while (begin < end && !is_link_char(static_cast<unsigned char>(raw[begin]))) ++begin;
    while (end > begin && !is_link_char(static_cast<unsigned char>(raw[end - 1]))) --end;
    const std::string token(raw.substr(begin, end - begin));
    if (token.starts_with("http://") || token.starts_with("https://")) return token;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> deterministic_app_control_intent(
    std::string_view request) {
  const std::string words = normalize_to_words(request);
  if (words.empty()) return std::nullopt;
  const std::vector<std::string_view> list = blank_separated_words(words);
  for (const std::string_view w : list)
    if (one_of(w, kBlockers)) return std::nullopt;
  if (list.size() > 7) return std::nullopt;
  if (request.find('?') != std::string_view::npos) return std::nullopt;
  if (one_of(list.front(), kQuestionWords)) return std::nullopt;

  const std::string padded = " " + words + " ";
  for (const PhraseRow& row : phrase_rows())
    for (const std::string_view phrase : row.phrases)
      if (occurs(padded, phrase)) return std::pair{std::string(row.action), std::string(row.value)};
  if (words == "midnight") return std::pair{std::string("set_theme"), std::string("midnight")};
  // The workbench's own page name is rarerorid; the single word names it either way.
  if (words == "rarerorid" || words == "workbench")
    return std::pair{std::string("open_page"), std::string("rarerorid")};
  if (words == "vavez" || words == "quetzal" || words == "bird" || words == "default")
    return std::pair{std::string("set_mascot"), std::string("vavez")};
  for (const std::string_view prefix : {"accent color to", "accent to", "set accent to", "set accent"}) {
    const size_t at = padded.find(" " + std::string(prefix) + " ");
    if (at == std::string::npos) continue;
    const std::string after = padded.substr(at + prefix.size() + 2);
    const std::vector<std::string_view> rest = blank_separated_words(after);
    if (!rest.empty() && one_of(rest.front(), kAccents))
      return std::pair{std::string("set_accent"),
                       std::string(rest.front() == "grey" ? "gray" : rest.front())};
  }
  const std::optional<std::string> link = first_link(request);
  if (!link) return std::nullopt;
  bool opens = false;
  for (const std::string_view verb :
       {"open ", "go to ", "goto ", "visit ", "navigate ", "browse ", "launch the ", "launch "})
    opens = opens || words.find(verb) != std::string::npos;
  if (!opens) return std::nullopt;
  for (const std::string_view other :
       {"download", "upload", "pull request", "clone", "git ", "webhook", "api "})
    if (words.find(other) != std::string::npos) return std::nullopt;
  if (words.find("browser") != std::string::npos) return std::pair{std::string("open_browser"), *link};
  return std::pair{std::string("navigate"), *link};
}

}  // namespace sivo::operator_
