// The studio command scripts read from a request's words, without a model: whether a request asks
// for a page that shows or offers a 3D model, whether it asks for a 3D-printable model, the
// furniture pieces it names, the 3D Studio script that makes the model a page shows, and the
// Vudir Odi plan of a room or a landscape. The scripts are `drive_studio_app` arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// True when splitting `text` at every character that is not an ASCII letter, digit or "_" gives
// a piece equal to `word`.
bool text_has_word(std::string_view text, std::string_view word);

// A page word, a 3D-or-media word and a placement word ("embed", "viewer", "downloadable", ...),
// each at least once.
bool wants_page_with_3d_model(std::string_view request);

// "3d-printable", "3d print", "for printing", ".stl", "printable model" or the word "stl"; or
// "printable" with "3d", "3-d", "model", "mesh" or "object".
bool wants_3d_printable_model(std::string_view request);

struct FurnitureItem {
  std::string kind;  // singular: "chair", "shelf", "stairs", ...
  int count = 1;
};

// The furniture pieces a lower-cased text names, in order, each with the count of the number word
// or figure just before it (one when there is none, at most kMaxFurnitureCount).
inline constexpr int kMaxFurnitureCount = 50;
std::vector<FurnitureItem> extract_furniture_items(std::string_view lower);

// The 3D Studio script (app "3d-studio") for the model a page shows: a hollow vessel, a ring or a
// single solid by the request's shape words, exported as STL for a printable model, else glTF.
nlohmann::json studio_model_script(std::string_view request);

// The Vudir Odi plan (app "world-lab") of a request for a 3D scene: a room with its furniture and
// door when the request asks for an interior and nothing else, else a landscape. `makes` is the
// run's read of what the request makes (empty when unknown); `requested_files` the files it asks
// for, without libraries.
nlohmann::json build_world_scene_commands(std::string_view request, std::string_view makes,
                                          const std::vector<std::string>& requested_files);

}  // namespace sivo::operator_
