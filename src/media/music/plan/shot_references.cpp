#include "media/music/plan/shot_references.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::media::music {
namespace {

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::vector<std::string_view> reference_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    if (!is_word_byte(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_word_byte(text[end])) ++end;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

std::vector<uint32_t> parse_shot_references(std::string_view text) {
  std::vector<uint32_t> indices;
  for (std::string_view word : reference_words(text)) {
    if (!word.starts_with("shot_") && !word.starts_with("SHOT_")) continue;
    const std::string_view digits = word.substr(5);
    uint32_t n = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || read.ec != std::errc{} || read.ptr != digits.data() + digits.size() || n < 1)
      continue;
    indices.push_back(n - 1);
  }
  return indices;
}

std::optional<uint32_t> requested_candidate_number(std::string_view instruction) {
  std::string lower = text::ascii_lower(instruction);
  for (char& c : lower)
    if (c == '#' || c == ':' || c == ',' || c == '.') c = ' ';
  const std::vector<std::string_view> words = text::split_whitespace(lower);
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] != "candidate") continue;
    if (words[i - 1] != "reuse" && words[i - 1] != "promote" && words[i - 1] != "accept") continue;
    const std::string_view next = words[i + 1];
    uint32_t n = 0;
    const auto read = std::from_chars(next.data(), next.data() + next.size(), n);
    if (read.ec == std::errc{} && read.ptr == next.data() + next.size() && n >= 1 && n <= 4) return n;
  }
  return std::nullopt;
}

double check_score(std::string_view text, std::string_view key) {
  const std::string mark = std::string(key) + "=";
  const size_t at = text.find(mark);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + mark.size());
  rest = rest.substr(0, rest.find_first_of(", \t\n"));
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return ec == std::errc() && !rest.empty() && end == rest.data() + rest.size() ? value : 0;
}

double critique_visual_score(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("reason") || !entry["reason"].is_string()) return 0.0;
  return check_score(entry["reason"].get_ref<const std::string&>(), "visual");
}

std::vector<std::pair<double, std::string>> revision_shot_lines(const std::vector<uint32_t>& indices,
                                                                const nlohmann::json& shots) {
  std::vector<std::pair<double, std::string>> lines;
  if (!shots.is_array()) return lines;
  for (uint32_t index : indices) {
    if (index >= shots.size()) continue;
    const nlohmann::json& shot = shots[index];
    const auto text_of = [&shot](const char* key, const char* fallback) {
      return shot.is_object() && shot.contains(key) && shot[key].is_string() ? shot[key].get<std::string>()
                                                                             : std::string(fallback);
    };
    const double start = shot.is_object() && shot.contains("start") && shot["start"].is_number()
                             ? shot["start"].get<double>()
                             : 0.0;
    const bool performer =
        shot.is_object() && shot.value("identity_required", nlohmann::json()) == nlohmann::json(true);
    lines.emplace_back(start,
                       fmt::format("{} {} \u2014 {}", text_of("shot_id", "shot"),
                                   performer ? "[PERFORMER: show exactly one recognisable supplied performer]"
                                             : "[STORY ONLY: the supplied performer must not appear]",
                                   text_of("lyric", "instrumental")));
  }
  return lines;
}

}  // namespace sivo::media::music
