// One image generation: the image job on the native lane (text to image on the media runtime),
// wrapped by the image request that every caller takes (the generation route, the chat tool):
// admitted once per client request id, rendered under the render lock and the VRAM swap, its
// returned file bound to the job by digest and decoded before the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/request_context.h"
#include "core/result.h"
#include "media/image/image_plan.h"
#include "media/image/media_models.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// A user text on why no native image could be made (runtime or model missing, not running), from
// the media file scan and whether the runtime's CUDA build is installed. Blocking.
std::string describe_native_media_runtime(server::AppState& state, std::string_view word);
// The text for what the scan found: the runtime, a model for `word`, the runtime's CUDA build, and
// the port the runtime is not answering on.
std::string native_media_runtime_text(bool runtime, bool model, bool gpu, std::string_view word, uint16_t port);

// What the image plan merges besides the request, read where the node keeps it: the account's
// stored image settings (none without an account), the GPU inventory, the node-graph image
// server's install folder and the workflow registry. Blocking.
ImagePlanSources image_plan_sources(server::AppState& state, std::optional<int64_t> account);

// The native lane's model: the first of `native_model`, `image_model` and `model_filename` that
// names one, when it is an installed weight file's bare name; else the runtime's own choice
// (empty). A path, or a name not installed, is refused.
Result<std::string> resolve_native_image_model(const nlohmann::json& body, const ModelDirs& dirs);
// Writes the chosen model into the result's `config` as `native_model`, keeping a different name
// the runtime reported as `native_model_runtime_reported`. A blank model or a result without a
// `config` object is left as it is.
void native_image_model_config(nlohmann::json& result, std::string_view model);

// Runs one image of `account` on the native lane and answers the result object, or an object with
// "error". Its references are the account's own pictures, and what is drawn from one is the
// account's (its outputs folder).
boost::asio::awaitable<nlohmann::json> run_image_generation_job(server::AppState& state,
                                                                const nlohmann::json& body,
                                                                const std::string& prompt,
                                                                const ImagePlan& plan, int64_t account);

struct ImageRequest {
  nlohmann::json body;  // the request; its "prompt" is required
  int64_t account_id = 1;
  std::string origin = "generate_image";
  std::optional<ImagePlan> plan;  // none: the merged plan of the body and the account's settings
  std::shared_ptr<CancelToken> cancel;
};

// The whole road of one image request; the answer object of the generation route.
boost::asio::awaitable<nlohmann::json> run_image_request(server::AppState& state, ImageRequest request);

// The chat tool's image: the image request for a prompt with the chat plan; the image's URL, or
// the failure text.
boost::asio::awaitable<Result<std::string>> generate_image_for_chat(server::AppState& state,
                                                                    int64_t account_id, std::string prompt);

}  // namespace sivo::media
