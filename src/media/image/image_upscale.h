// Enlarging a picture of the media folders into a new PNG of the outputs folder: a native
// three-lobe Lanczos resize in this process, or a local AI upscale (a Real-ESRGAN-class model) as
// a five-node workflow on the node-graph image server. Both aim at the same target: the asked
// scale within 1..4, never past a long edge of 4096 pixels (unless the source is longer already)
// and never smaller than the source.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

struct UpscaleTarget {
  uint32_t width = 0;
  uint32_t height = 0;
  double effective_scale = 1;
};
UpscaleTarget compute_upscale_target(uint32_t width, uint32_t height, double scale);

struct NativeUpscale {
  uint32_t source_width = 0, source_height = 0;
  UpscaleTarget target;
};
// Decodes `source` (its format told from its content, within the pixel budget), resizes it to the
// target of `scale` and writes it to `output` as PNG. Blocking.
Result<NativeUpscale> run_native_upscale_worker(const std::filesystem::path& source,
                                                const std::filesystem::path& output, double scale);

// The five nodes: the uploaded picture, the model, the model's upscale, the exact resize to the
// target and the save under "sivo_ai_upscale".
nlohmann::json ai_upscale_workflow(const std::string& uploaded_name, const std::string& model,
                                   const UpscaleTarget& target);

// The route's answer for a request body ({"image_path", "scale", "method" or "mode"}) of
// `account`: the new file, written where that account's results go, or {"error"} (an AI failure
// also names the model that would serve the scale). Only the account's own pictures are read.
boost::asio::awaitable<nlohmann::json> run_image_upscale(server::AppState& state, const nlohmann::json& body,
                                                         int64_t account);

}  // namespace sivo::media
