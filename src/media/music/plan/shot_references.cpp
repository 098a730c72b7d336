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

double critique_visual_score(const nlohmann::json& shot) {
  if (!shot.is_object() || !shot.contains("reason") || !shot["reason"].is_string()) return 0.0;
  const std::string& reason = shot["reason"].get_ref<const std::string&>();
  const size_t at = reason.find("visual=");
  if (at == std::string::npos) return 0.0;
  std::string_view value = std::string_view(reason).substr(at + 7);
  value = value.substr(0, value.find(','));
  double score = 0;
  const auto read = std::from_chars(value.data(), value.data() + value.size(), score);
  if (value.empty() || read.ec != std::errc{} || read.ptr != value.data() + value.size()) return 0.0;
  return score;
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
