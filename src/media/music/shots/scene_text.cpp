#include "media/music/shots/scene_text.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

#include "core/text.h"

namespace sivo::media::music {

namespace {

std::string lower(std::string_view value) { return text::ascii_lower(value); }

std::string trim(std::string_view value) { return std::string(text::trim(value)); }

// The smallest position at which any of the phrases occurs in the lower-cased text.
size_t earliest(const std::string& text, std::initializer_list<std::string_view> phrases) {
  const std::string l = lower(text);
  size_t best = std::string::npos;
  for (const auto phrase : phrases) best = std::min(best, l.find(phrase));
  return best;
}

std::string cut_before(const std::string& text, std::initializer_list<std::string_view> phrases) {
  const size_t at = earliest(text, phrases);
  return at == std::string::npos ? text : text.substr(0, at);
}

bool has(const std::string& lowered, std::string_view needle) {
  return lowered.find(needle) != std::string::npos;
}

// The text after the first occurrence of `phrase` (found in the lower-cased copy).
std::string after(const std::string& text, std::string_view phrase) {
  const size_t at = lower(text).find(phrase);
  return at == std::string::npos ? text : text.substr(at + phrase.size());
}

std::string replace_every(std::string text, std::string_view needle, std::string_view by) {
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), by);
    at += by.size();
  }
  return text;
}

}  // namespace

std::string describe_director_frame_scene(std::string_view direction) {
  std::string text = text::collapse_white_space(direction);
  if (text.empty()) return "cinematic music-video story frame";
  const std::string base = trim(
      cut_before(text, {" later motion:", " later motion must", " later motion will",
                        " for motion:", " motion direction:", " video motion:", " animate with:",
                        " animation will:", " animation will ", " animation uses:", " animation uses "}));
  text = base;
  const std::string lb = lower(base);
  const bool camera_terms = std::ranges::any_of(
      std::initializer_list<std::string_view>{
          "camera slide", "camera tracks", "camera moves", "camera pushes", "camera pulls", "camera cranes",
          "camera orbits", "dolly", "tracking shot", " track moves along "},
      [&](std::string_view t) { return has(lb, t); });
  if (camera_terms) {
    std::string picked;
    bool travel = true;
    if (has(lb, " track moves along ")) {
      picked = "close view of " + after(base, " track moves along ");
    } else if (has(lb, " moves inside ")) {
      picked = "inside " + after(base, " moves inside ");
    } else if (has(lb, " moves through ")) {
      picked = "inside " + after(base, " moves through ");
    } else if (has(lb, " tracks through ")) {
      picked = "inside " + after(base, " tracks through ");
    } else {
      travel = false;
      picked = has(lb, " captures ") ? after(base, " captures ") : base;
    }
    text = travel ? cut_before(picked, {", creating strong parallax", ", showing strong parallax", " while ",
                                        " before ", " then ", ";"})
                  : cut_before(picked, {", where ", " while ", " before ", " then ", ";"});
  }
  text =
      cut_before(text, {", with a stabilized crane", ", with a controlled crane",
                        ", with a smooth stabilized", " in a restrained stabilized",
                        " in a smooth stabilized", " with subtle natural head", ", with stabilized ",
                        ", with controlled ", " as a controlled stabilized crane", " as a stabilized crane",
                        " as a smooth stabilized camera", " while fragments ", ", as the camera ",
                        ", while the camera ", ". camera execution", ". later motion", " later motion is "});
  {
    const std::string l = lower(text);
    size_t cut = std::string::npos;
    for (const std::string_view word : {" track", " dolly", " crane", " camera"}) {
      const size_t w = l.find(word);
      if (w == std::string::npos || w == 0) continue;
      const size_t comma = l.rfind(',', w - 1);
      if (comma == std::string::npos) continue;
      const std::string stretch = l.substr(comma, w - comma);
      if (has(stretch, " where") || has(stretch, " with") || has(stretch, " as")) cut = std::min(cut, comma);
    }
    if (cut != std::string::npos) text = text.substr(0, cut);
  }
  text = trim(text);
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) return "One continuous single-frame photograph of " + text;
  return base;
}

std::string clean_director_frame_subject(std::string_view input) {
  std::string text(input);
  for (const auto& [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"people-free", "unoccupied"},
           {"People-free", "Unoccupied"},
           {"PEOPLE-FREE", "UNOCCUPIED"},
           {"Wide crane shot", "Elevated wide viewpoint"},
           {"wide crane shot", "elevated wide viewpoint"},
           {"Crane shot", "Elevated viewpoint"},
           {"crane shot", "elevated viewpoint"}})
    text = replace_every(std::move(text), from, to);
  std::vector<std::string> kept;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.' && text[i] != ';') continue;
    std::string piece = trim(std::string_view(text).substr(start, i - start));
    start = i + 1;
    if (piece.empty()) continue;
    const std::string l = lower(piece);
    if (std::ranges::any_of(std::initializer_list<std::string_view>{"no ", "never ", "without ", "do not ",
                                                                    "don't ", "avoid ", "exclude "},
                            [&](std::string_view p) { return l.starts_with(p); }))
      continue;
    piece = trim(cut_before(piece, {", no ", " with no ", ", without ", " and no "}));
    while (!piece.empty() && piece.back() == ',') piece.pop_back();
    piece = trim(piece);
    if (!piece.empty()) kept.push_back(std::move(piece));
  }
  if (kept.empty()) return "one decisive cinematic scene";
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ". ";
    out += kept[i];
  }
  return out + ".";
}

}  // namespace sivo::media::music
