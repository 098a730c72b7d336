// One image on the node-graph image server: the reference uploaded (only a media file), the plan
// completed from what that server has installed (checkpoint, Qwen override, upscaler, optional
// stages), the family's graph built and queued, and, when asked, its output file waited for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "media/image/image_plan.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// The plan as the node-graph server may run it: a checkpoint the request names as a path is
// refused (only installed bare file names are sent), and the upscale stage is dropped when no
// upscaler is installed.
Result<ImagePlan> checked_image_server_plan(ImagePlan plan, const nlohmann::json& body);

// The node-graph lane of the image job of `account`: the result object ("queued", or "completed"
// with the output file when the request's wait_for_output is true), or an object with "error". Its
// references are the account's own pictures.
boost::asio::awaitable<nlohmann::json> run_image_server_job(server::AppState& state,
                                                            const nlohmann::json& body,
                                                            const std::string& prompt, ImagePlan plan,
                                                            int64_t account);

}  // namespace sivo::media
