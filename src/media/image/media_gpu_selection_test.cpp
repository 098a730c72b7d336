#include "media/image/media_gpu_selection.h"

#include <gtest/gtest.h>

#include <map>

#include "media/image/media_models.h"
#include "media/image/vram_swap.h"

namespace sivo::media {
namespace {

lanes::GpuInfo gpu(uint64_t total, uint64_t free) { return {.name = "card", .vram_mb = total, .free_vram_mb = free}; }

TEST(MediaGpuSelection, UserValuesNormaliseToADeviceListOrAutomatic) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"1 , 1, 0", "1,0"},  // items trimmed, the repeated 1 dropped
      {"0,1,0", "0,1,0"},   // only a repeat right after its twin is dropped
      {"Auto", std::nullopt},
      {"ALL", std::nullopt},
      {" best ", std::nullopt},
      {"x,y", std::nullopt},
      {"", std::nullopt},
      {"2,x, 3", "2,3"},
      {"-1", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(normalize_gpu_index_setting(value), want) << value;
  EXPECT_EQ(parse_gpu_index_list(" 4,, 5 ,99999999999,6"), (std::vector<uint32_t>{4, 5, 6}));
}

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> settings;
  std::string model;
  std::vector<lanes::GpuInfo> gpus;
  std::optional<std::string> want;
};

TEST(MediaGpuSelection, SourcesAndTheAutomaticChoiceInTheirOrder) {
  const std::string image = "sdxl.gguf";  // a 6144 MiB need
  ASSERT_EQ(media_vram_need_mb(image), 6144u);
  const std::string wan = "wan2.2_t2v_5b.gguf";
  const std::vector<Case> cases{
      {"the smaller card that holds the model", {}, {}, image, {gpu(24576, 20000), gpu(12288, 10000)}, "1"},
      {"environment wins over the setting",
       {{"SIVO_MEDIA_CUDA_VISIBLE_DEVICES", "1 , 1, 0"}},
       {{"media_cuda_visible_devices", "0"}},
       image,
       {gpu(24576, 20000), gpu(12288, 10000)},
       "1,0"},
      {"an automatic word passes to the next source",
       {{"SIVO_MEDIA_CUDA_VISIBLE_DEVICES", "Auto"}},
       {{"media_cuda_visible_devices", "0"}},
       image,
       {gpu(24576, 20000), gpu(12288, 10000)},
       "0"},
      {"of two listed cards that fit, the smaller",
       {},
       {{"media_cuda_visible_devices", "0,1"}},
       image,
       {gpu(24576, 20000), gpu(12288, 10000), gpu(8192, 8000)},
       "1"},
      {"no listed card fits: automatic over all",
       {},
       {{"media_cuda_visible_devices", "0,1"}},
       image,
       {gpu(4096, 4000), gpu(4096, 3000), gpu(16384, 9000)},
       "2"},
      {"video environment for a video model only",
       {{"SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "1,0"}},
       {},
       image,
       {gpu(24576, 20000), gpu(12288, 10000)},
       "1"},
      {"a video model takes the video environment", {{"SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "1,0"}}, {}, wan,
       {gpu(24576, 20000), gpu(12288, 10000)}, "1,0"},
      {"a video model takes a listed setting as it is", {}, {{"media_cuda_visible_devices", "2,0"}}, wan,
       {gpu(24576, 20000)}, "2,0"},
      {"a video model spreads over the cards of 4 GiB", {}, {}, wan, {gpu(8000, 8000), gpu(3000, 3000)}, "0"},
      {"a lone small card under the 2 GiB fallback", {}, {}, wan, {gpu(3000, 3000)}, "0"},
      {"the roomiest card when none holds the model", {}, {}, image, {gpu(4096, 3000), gpu(4096, 3500)}, "1"},
      {"no card of 2 GiB: no restriction", {}, {}, image, {gpu(2000, 1500)}, std::nullopt},
      {"no GPUs: no restriction", {}, {}, image, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    lanes::SettingReader settings = [&c](std::string_view key) -> std::optional<std::string> {
      auto it = c.settings.find(std::string(key));
      if (it == c.settings.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(media_runtime_cuda_devices(env, settings, c.model, c.gpus), c.want) << c.what;
  }
}

// The fit test counts only the cards the runtime is given: a big free card outside the list does
// not make the operator lane and the model fit together.
TEST(MediaGpuSelection, FitTestCountsOnlyTheListedCards) {
  const std::vector<lanes::GpuInfo> gpus{gpu(24576, 20000), gpu(8192, 6000)};
  EXPECT_TRUE(decide_vram_swap_fit(gpus, "sdxl.gguf", true, false).fits);
  const VramSwapFit listed = decide_vram_swap_fit(gpus, "sdxl.gguf", true, false, std::string("1"));
  EXPECT_FALSE(listed.fits);
  EXPECT_EQ(listed.reason, "operator and media do not fit together: best candidate GPU has 6000MB free for 7168MB need");
  EXPECT_TRUE(decide_vram_swap_fit(gpus, "sdxl.gguf", true, false, std::string("7")).reason.find("0MB free") !=
              std::string::npos);
}

}  // namespace
}  // namespace sivo::media
