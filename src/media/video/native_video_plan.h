// The native video plan: every number and switch of one render on the media runtime's video job
// API, settled from the request, its quality tier and the model file the runtime was started
// with (Wan grid sizes, frame counts of the form 4k+1, the family's step and guidance ranges, the
// dual-expert step split); the request body it sends; and the result record of the finished MP4.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "media/image/media_models.h"
#include "media/ops/media_tool.h"

namespace sivo::media {

struct NativeVideoPlan {
  std::string quality_tier;
  bool ti2v_5b = false, dual_expert = false, ltx23 = false;
  std::string model_profile = "native_video";
  bool latent_upscale_requested = false, latent_upscale_enabled = false;
  uint32_t requested_width = 832, requested_height = 480;
  uint32_t width = 832, height = 480;
  uint32_t fps = 16;
  double seconds = 2;
  uint32_t frames = 33;
  bool distilled_lora = false;
  std::optional<double> requested_steps;
  uint32_t steps = 20, high_noise_steps = 0, low_noise_steps = 20;
  std::optional<double> requested_cfg;
  double cfg = 5;
  double strength = 0.75;
  int64_t seed = -1;
  bool flow_shift_used = false;
  double flow_shift = 3.0;
  std::string scheduler = "discrete", sampler = "euler";
  std::optional<std::pair<uint32_t, uint32_t>> delivery;  // the mastered size, when mastering is on
};

NativeVideoPlan native_video_plan(const nlohmann::json& request, std::string_view model_file,
                                  const ModelDirs& dirs);
// The LTX 2.3 distilled LoRA is installed: its file in a model folder, whole (a partial download is
// far smaller than its 7.6 GB and would switch the sampler to the distilled settings).
bool ltx_distilled_lora_present(const ModelDirs& dirs);
// Clamp to 17..cap (33 fast, 81 top, 49 otherwise), then down to the form 4k+1.
uint32_t native_video_frame_count(uint32_t frames, std::string_view tier);
// The delivery master's size: on for the top tiers or when asked, off for "native".
std::optional<std::pair<uint32_t, uint32_t>> standin_delivery_plan(const nlohmann::json& request,
                                                                   std::string_view tier, uint32_t width,
                                                                   uint32_t height);

nlohmann::json native_video_request_body(const NativeVideoPlan& plan, const std::string& prompt,
                                         const std::optional<std::string>& init_image,
                                         const std::optional<std::string>& end_image,
                                         const std::string& negative_prompt);

// The finished job's clip as the runtime sent it: the AVI bytes (standard base64 of `b64_json`,
// after a header that ends with a comma) and their container (`output_format`, else "avi"); the
// error text when the answer has no result, no encoded data, bad base64 or 11 bytes or fewer.
struct NativeVideoSource {
  std::string bytes;
  std::string container;
};
Result<NativeVideoSource> native_video_source(const nlohmann::json& answer);

// The clip's bytes written to `avi`: none when every byte reached the file, else the refusal
// "Could not write native AVI output: " with the system's reason.
std::optional<std::string> write_native_avi(const std::filesystem::path& avi, std::string_view bytes);

// The model the runtime names in its options answer: the first text among `sd_model_checkpoint`,
// `model` and `model_path` of a body that is JSON, whatever the answer's status; none otherwise.
std::optional<std::string> runtime_reported_model(const std::string& body);

// The runtime's own lines from its log for a failure text: its last eight error or warning lines,
// else its last eight lines that are not progress bars, each at most 240 characters, after
// "Runtime log: <path>".
std::string runtime_log_excerpt(const std::filesystem::path& log_file);

nlohmann::json native_video_result(const NativeVideoPlan& plan, const std::filesystem::path& mp4,
                                   const MediaGeometry& probe, const std::string& model_file,
                                   const std::optional<std::string>& reported,
                                   const std::string& source_container, bool first_frame, bool last_frame);

}  // namespace sivo::media

namespace sivo::media {

struct NativeVideoModelRank {
  uint32_t family = 0;
  uint64_t quant = 0;
  std::string lower_name;
};
// The family rank of a native video weight name (Wan 2.2 TI2V first, LTX after Wan); none for
// encoders, VAEs and names of no video family.
std::optional<NativeVideoModelRank> classify_native_video_model_file(std::string_view name);
// The best native video model file in the model folders (its name as on disk); none when no file
// qualifies.
std::optional<std::string> find_native_video_model_file(const ModelDirs& dirs);

}  // namespace sivo::media
