#include "operator/text/narration_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_ {

namespace {

constexpr std::array<std::string_view, 18> kSoothing = {"almost there",
                                                        "almost done",
                                                        "almost finished",
                                                        "nearly done",
                                                        "nearly there",
                                                        "nearly finished",
                                                        "just about done",
                                                        "won't take long",
                                                        "wont take long",
                                                        "won't be long",
                                                        "wont be long",
                                                        "any moment now",
                                                        "any minute now",
                                                        "should be done shortly",
                                                        "done shortly",
                                                        "done in a few minutes",
                                                        "just a few more minutes",
                                                        "a few minutes away"};
constexpr std::array<std::string_view, 5> kUnits = {"more minutes", "more mins", "minutes", "mins", "min"};
constexpr std::array<std::string_view, 4> kSuffixes = {"left", "remaining", "away", "to go"};
// Words a sentence does not end on.
constexpr std::array<std::string_view, 20> kDangling = {"a",    "an",   "the",  "and",  "or",   "but", "to",
                                                        "of",   "for",  "with", "in",   "on",   "at",  "by",
                                                        "from", "into", "as",   "that", "then", "so"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The lower-cased words of a text (letters, digits and apostrophes).
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Replaces the first time estimate (digits, a unit, a suffix); false when there is none.
bool replace_time_estimate(std::string& text) {
  const std::string lower = text::ascii_lower(text);
  for (size_t i = 0; i < lower.size(); ++i) {
    if (!is_digit(lower[i])) continue;
    size_t j = i;
    while (j < lower.size() && (is_digit(lower[j]) || lower[j] == ' ')) ++j;
    for (const auto unit : kUnits) {
      if (lower.compare(j, unit.size(), unit) != 0) continue;
      size_t k = j + unit.size();
      while (k < lower.size() && std::isspace(static_cast<unsigned char>(lower[k]))) ++k;
      for (const auto suffix : kSuffixes) {
        if (lower.compare(k, suffix.size(), suffix) != 0) continue;
        text.replace(i, k + suffix.size() - i, "an unmeasured amount of work");
        return true;
      }
      break;
    }
    // The digits here start no estimate: go on after them.
    i = j > i ? j - 1 : i;
  }
  return false;
}

}  // namespace

std::string soften_narration(std::string_view raw) {
  std::string text(text::trim(raw));
  for (bool changed = true; changed;) {
    changed = false;
    const std::string lower = text::ascii_lower(text);
    for (const auto phrase : kSoothing) {
      if (const size_t at = lower.find(phrase); at != std::string::npos) {
        text.replace(at, phrase.size(), "still in progress");
        changed = true;
        break;
      }
    }
  }
  while (replace_time_estimate(text)) {
  }
  return text;
}

bool is_incoherent_narration(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return true;
  const char last = text.back();
  if (last == ':' || last == ',' || last == '(') return true;
  const auto opened = std::ranges::count(text, '('), closed = std::ranges::count(text, ')');
  if (opened > closed) return true;
  const std::vector<std::string> words = words_of(text);
  if (words.empty()) return true;
  if (std::ranges::find(kDangling, words.back()) != kDangling.end()) return true;
  return words.size() >= 2 && words[words.size() - 1] == words[words.size() - 2];
}

std::optional<std::string> prose_narration(std::string_view raw) {
  std::string prose(text::trim(raw));
  if (prose.empty()) return std::nullopt;
  prose = std::string(text::trim(text::utf8_prefix_chars(prose, 700)));
  if (text::char_count(prose) < 8 || is_incoherent_narration(prose)) return std::nullopt;
  return prose;
}

std::optional<std::string> extract_narration(std::string_view reply) {
  const size_t call = reply.find("<tool_call>");
  if (call == std::string_view::npos) return std::nullopt;
  return prose_narration(reply.substr(0, call));
}

std::optional<nlohmann::json> narration_event(std::string_view narration) {
  if (text::trim(narration).empty()) return std::nullopt;
  const std::string text = soften_narration(narration);
  if (is_incoherent_narration(text)) {
    log::err("[Narration] coherence gate rejected: " + text);
    return std::nullopt;
  }
  return nlohmann::json{{"type", "op_narration"}, {"text", text}};
}

}  // namespace sivo::operator_
