// The GPUs the media runtime is pointed at: the CUDA_VISIBLE_DEVICES value for one model file, or
// none (no restriction). Video models may spread over several cards; an image model takes the
// smallest card that holds it. The answer comes from the environment, then the settings, then a
// choice over the GPU inventory, and it feeds both the runtime's launch and the VRAM swap's fit
// test (which then counts only the listed cards).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "lanes/gpu_selection.h"

namespace sivo::media {

// Items split on ",", trimmed, kept when they read as a decimal u32, in order; others skipped.
std::vector<uint32_t> parse_gpu_index_list(std::string_view text);

// A user's value as a device list ("1,0"); none for the automatic choice: blank, "auto",
// "automatic", "best", "default", "all" (any case), or nothing that parses. An index equal to the
// one just before it is dropped.
std::optional<std::string> normalize_gpu_index_setting(std::string_view value);

// The device list for the model: SIVO_VIDEO_CUDA_VISIBLE_DEVICES and the setting
// video_cuda_visible_devices for a video model, then SIVO_MEDIA_CUDA_VISIBLE_DEVICES, then the
// setting media_cuda_visible_devices (an image model given several cards takes the smallest that
// holds it), then every card of 4 GiB usable for a video model, then the smallest card that holds
// the model, else the roomiest of 2 GiB usable; none without such a card.
std::optional<std::string> media_runtime_cuda_devices(const Env& env, const lanes::SettingReader& settings,
                                                      std::string_view model_name,
                                                      const std::vector<lanes::GpuInfo>& gpus);

}  // namespace sivo::media
