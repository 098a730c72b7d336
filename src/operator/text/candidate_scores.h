// Word scores for picking one candidate out of several: the toolbar control of a desktop 3D
// application that places a primitive shape, the source file that handles requests when the
// person says requests are delegated to a handler, and an earlier app folder a fixed-template fast
// path may reuse. The caller takes the candidate with the highest score.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::operator_ {

// The control's id and label mention importing, inserting, placing or creating something.
bool mentions_3d_asset_placement(const nlohmann::json& element);
int score_primitive_control(const nlohmann::json& element);
// How surely a request names a file as its request handler, by the file's lower-case name and
// stem: 100 when a naming phrase ("delegate requests to", "request handler", ...) of the lower-case
// request has either within 160 bytes after it; else 20 for a route or handler stem; else 0.
int handler_mention_score(std::string_view lower_request, std::string_view name, std::string_view stem);
// handler_mention_score of the request and the file's name and stem, any case; none for 0.
std::optional<int> score_handler_file(std::string_view request, const std::filesystem::path& file);
int score_app_folder(std::string_view request, const std::filesystem::path& folder);

}  // namespace sivo::operator_
