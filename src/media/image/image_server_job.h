// One image on the node-graph image server: the reference uploaded (only a media file), the plan
// completed from what that server has installed (checkpoint, Qwen override, upscaler, optional
// stages), the family's graph built and queued, and, when asked, its output file waited for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "media/image/image_plan.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// Fills what the graphs read from the request and the install: a family's own sampling defaults
// where the request gave none, the checkpoint (an installed bare file name), the base Qwen model
// as override, the upscaler, and FreeU, the refiner and MagCache when asked and present. A
// checkpoint named as a path is refused.
Result<ImagePlan> complete_image_server_plan(ImagePlan plan, const nlohmann::json& body,
                                             const std::filesystem::path& install, bool has_reference);

// The node-graph lane of the image job: the result object ("queued", or "completed" with the
// output file when the request's wait_for_output is true), or an object with "error".
boost::asio::awaitable<nlohmann::json> run_image_server_job(server::AppState& state,
                                                            const nlohmann::json& body,
                                                            const std::string& prompt, ImagePlan plan);

}  // namespace sivo::media
