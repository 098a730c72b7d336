#include "operator/text/candidate_scores.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::operator_ {

namespace {

std::string element_text(const nlohmann::json& element) {
  auto field = [&](const char* key) {
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return text::ascii_lower(field("id") + " " + field("label"));
}

struct WordPoints {
  std::string_view word;
  int points;
};
constexpr std::array<WordPoints, 15> kPrimitiveWords = {{{"primitive", 80},
                                                         {"cube", 75},
                                                         {"box", 75},
                                                         {"cylinder", 70},
                                                         {"cone", 65},
                                                         {"pyramid", 65},
                                                         {"wedge", 60},
                                                         {"sphere", 50},
                                                         {"solid", 45},
                                                         {"shape", 35},
                                                         {"create", 30},
                                                         {"insert", 25},
                                                         {"place", 25},
                                                         {"asset", 20},
                                                         {"import", 15}}};

}  // namespace

bool mentions_3d_asset_placement(const nlohmann::json& element) {
  const std::string t = element_text(element);
  for (std::string_view w :
       {"import", "insert", "place", "primitive", "asset", "component", "add model", "add mesh"}) {
    if (text::contains(t, w)) return true;
  }
  return text::contains(t, "create") && !text::contains(t, "new document");
}

int score_primitive_control(const nlohmann::json& element) {
  const std::string t = element_text(element);
  auto kind = element.find("surface_kind");
  const bool palette = kind != element.end() && kind->is_string() && *kind == "top_toolbar_palette";
  const bool placement = mentions_3d_asset_placement(element);
  int score = palette ? (placement ? 100 : 90) : (placement ? 10 : 0);
  for (const auto& [word, points] : kPrimitiveWords) {
    if (text::contains(t, word)) score += points;
  }
  if (text::contains(t, "new document")) score -= 120;
  return score;
}

int handler_mention_score(std::string_view lower_request, std::string_view name, std::string_view stem) {
  int score = 0;
  for (std::string_view phrase :
       {"delegate requests to", "delegates requests to", "delegate request handling to", "request handler",
        "route handler", "handler module"}) {
    for (size_t at = lower_request.find(phrase); at != std::string_view::npos && score < 100;
         at = lower_request.find(phrase, at + 1)) {
      const std::string_view stretch = lower_request.substr(at, phrase.size() + 160);
      if (text::contains(stretch, name) || text::contains(stretch, stem)) score = 100;
    }
  }
  if (score == 0 && (text::contains(stem, "route") || text::contains(stem, "handler"))) score = 20;
  return score;
}

std::optional<int> score_handler_file(std::string_view request, const std::filesystem::path& file) {
  const int score =
      handler_mention_score(text::ascii_lower(request), text::ascii_lower(file.filename().string()),
                            text::ascii_lower(file.stem().string()));
  if (score == 0) return std::nullopt;
  return score;
}

int score_app_folder(std::string_view request, const std::filesystem::path& folder) {
  const std::string r = text::ascii_lower(request);
  const std::string f = text::ascii_lower(folder.string());
  int score = 0;
  if (text::contains(r, "dog") && text::contains(f, "dog")) score += 6;
  if (text::contains(r, "timer") && text::contains(f, "timer")) score += 6;
  std::error_code ec;
  if (std::filesystem::exists(folder / "server.js", ec)) score += 2;
  if (std::filesystem::exists(folder / "public", ec)) score += 2;
  if (std::filesystem::exists(folder / "data" / "contact_submissions.json", ec)) score += 4;
  if (std::filesystem::exists(folder / "data" / "timer_sessions.json", ec)) score += 4;
  return score;
}

}  // namespace sivo::operator_
