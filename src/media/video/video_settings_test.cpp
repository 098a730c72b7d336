// The video graphs' settings from the request, the stored defaults and the prompt: the Wan size
// ladder and its step and cfg rules, LTX's 32-pixel grid and 8k+1 frames, the own-preset rule, the
// Volta limits, and the model type "auto" picks from the installed files.
#include "media/video/video_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(VideoSettings, RequestsSettleEveryNumberOfTheClip) {
  struct Case {
    const char* what;
    json request;
    json settings;
    uint32_t width, height, frame_rate, frames, steps;
    double cfg, teacache;
    const char* sampler;
    bool lightx2v, keep, svi;
  };
  const Case cases[] = {
      {"wan text, quality", {{"model_type", "wan"}, {"prompt", "waves at dusk"}}, json::object(), 1280, 720, 16, 81, 6,
       1.0, 0.1, "dpmpp_2m_sde", false, false, false},
      {"wan text, fast", {{"model_type", "wan"}, {"prompt", "waves at dusk"}, {"preset", "fast"}}, json::object(), 1024,
       576, 16, 49, 4, 1.0, 0.18, "euler", true, false, false},
      {"wan continuing a clip into the next scene",
       {{"model_type", "wan"}, {"prompt", "the harbour"}, {"previous_video_path", "/v/a.mp4"}, {"sequence_mode", "next_scene"}},
       json::object(), 1024, 576, 16, 81, 10, 1.0, 0.08, "dpmpp_2m_sde", false, true, true},
      {"wan portrait of a woman from a picture",
       {{"model_type", "wan"}, {"prompt", "a portrait of a woman smiling"}, {"reference_images", json::array({"/p.png"})}},
       json::object(), 720, 1280, 16, 81, 10, 1.0, 0.08, "dpmpp_2m_sde", false, true, true},
      {"ltx on its grid", {{"model_type", "ltx"}, {"prompt", "rain"}, {"width", 1000}, {"height", 500}}, json::object(),
       992, 512, 24, 121, 24, 4.0, 0.1, "euler_ancestral", false, false, false},
      {"wan lightx2v holds asked steps and cfg",
       {{"model_type", "wan"}, {"prompt", "rain"}, {"lightx2v", true}, {"steps", 30}, {"cfg", 7}}, json::object(), 1280,
       720, 16, 81, 8, 2.0, 0.1, "euler", true, false, false},
      {"own preset ignores stored steps, keeps the stored sampler",
       {{"model_type", "wan5b"}, {"prompt", "rain"}, {"preset", "draft"}},
       {{"comfyui_video_steps", 33}, {"comfyui_video_sampler", "uni_pc"}}, 832, 480, 16, 65, 20, 3.5, 0.14, "uni_pc",
       false, false, false},
      {"stored steps count without an own preset",
       {{"model_type", "wan5b"}, {"prompt", "rain"}}, {{"comfyui_video_steps", 33}, {"comfyui_video_preset", "draft"}},
       832, 480, 16, 65, 33, 3.5, 0.14, "euler", false, false, false},
  };
  for (const Case& c : cases) {
    VideoSettingsSources sources;
    sources.settings = c.settings;
    const ComfyVideoSettings v = resolve_comfyui_video_settings(sources, c.request);
    EXPECT_EQ(v.width, c.width) << c.what;
    EXPECT_EQ(v.height, c.height) << c.what;
    EXPECT_EQ(v.frame_rate, c.frame_rate) << c.what;
    EXPECT_EQ(v.frames, c.frames) << c.what;
    EXPECT_EQ(v.steps, c.steps) << c.what;
    EXPECT_DOUBLE_EQ(v.cfg, c.cfg) << c.what;
    EXPECT_DOUBLE_EQ(v.teacache_threshold, c.teacache) << c.what;
    EXPECT_EQ(v.sampler, c.sampler) << c.what;
    EXPECT_EQ(v.lightx2v, c.lightx2v) << c.what;
    EXPECT_EQ(v.keep_subject_identity, c.keep) << c.what;
    EXPECT_EQ(v.svi, c.svi) << c.what;
    EXPECT_DOUBLE_EQ(v.shift, 8.0) << c.what;
    EXPECT_EQ(v.scheduler, "simple") << c.what;
  }
}

TEST(VideoSettings, VoltaCardsAndStoredValuesAreHeldToTheirLimits) {
  VideoSettingsSources volta;
  volta.volta_gpu = true;
  const json portrait = {{"model_type", "wan"}, {"preset", "fast"}, {"prompt", "close up portrait of a man"},
                         {"image_path", "/p.png"}, {"reference_images", json::array({"/p.png"})}};
  const ComfyVideoSettings v = resolve_comfyui_video_settings(volta, portrait);
  EXPECT_TRUE(v.volta_image_to_video);
  // 576 x 1024 fitted to a 768-pixel long side for a 3 s clip; 4 steps; SVI off for a tall frame.
  EXPECT_EQ(std::pair(v.width, v.height), std::pair(432u, 768u));
  EXPECT_EQ(v.steps, 4u);
  EXPECT_FALSE(v.svi);
  EXPECT_EQ(v.frame_rate, 16u);  // a 3 s clip keeps its rate
  json longer = portrait;
  longer["clip_sec"] = 6;
  EXPECT_EQ(resolve_comfyui_video_settings(volta, longer).frame_rate, 12u);

  VideoSettingsSources stored;
  stored.settings = {{"comfyui_video_shift", 40}, {"comfyui_video_max_frames", 500}, {"comfyui_video_clip_sec", 20},
                     {"comfyui_video_scheduler", "Euler"}, {"comfyui_video_resolution", "640x360"}};
  const ComfyVideoSettings w = resolve_comfyui_video_settings(stored, {{"model_type", "wan"}, {"prompt", "rain"}});
  EXPECT_DOUBLE_EQ(w.shift, 20.0);
  EXPECT_EQ(w.frames, 240u) << "20 s at 16 fps, held to the 240-frame cap";
  EXPECT_EQ(w.scheduler, "simple") << "a stored euler scheduler is no Wan scheduler";
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(640u, 360u)) << "a stored size off the Wan ladder stays";
  EXPECT_TRUE(w.long_text_to_video);
  EXPECT_EQ(resolve_comfyui_video_settings(stored, {{"model_type", "wan"}, {"prompt", "rain"}, {"frames", 5}}).frames,
            17u);
  const ComfyVideoSettings l = resolve_comfyui_video_settings(stored, {{"model_type", "ltx"}, {"prompt", "rain"}});
  EXPECT_EQ(l.frames, 241u) << "20 s at 24 fps, within LTX's 241";
  EXPECT_EQ(std::pair(l.width, l.height), std::pair(640u, 352u));
}

TEST(VideoSettings, FrameCountsAndSizeFitting) {
  const struct {
    uint32_t count, maximum, frames;
  } ltx[] = {{3, 241, 9}, {10, 241, 9}, {120, 241, 121}, {129, 241, 129}, {500, 241, 241}, {120, 100, 100}};
  for (const auto& c : ltx) EXPECT_EQ(snap_ltx_frame_count(c.count, c.maximum), c.frames) << c.count;
  EXPECT_EQ(video_frame_cap_by_tier("fast"), 49u);
  EXPECT_EQ(video_frame_cap_by_tier("draft"), 65u);
  EXPECT_EQ(video_frame_cap_by_tier("quality"), 81u);
  EXPECT_EQ(fit_video_size_to_long_side(1280, 720, 768), std::pair(768u, 432u));
  EXPECT_EQ(fit_video_size_to_long_side(1280, 721, 704), std::pair(704u, 396u));
  EXPECT_EQ(fit_video_size_to_long_side(640, 360, 768), std::pair(640u, 360u));
  EXPECT_EQ(fit_video_size_to_long_side(0, 720, 768), std::pair(0u, 720u));
}

TEST(VideoSettings, AutoTakesTheModelWhoseFilesAreInstalled) {
  sivo::testing::TempDir dir;
  // Sparse files of a full model's size: smaller ones count as partial downloads.
  auto install = [&](const char* sub, const char* name) {
    fs::create_directories(dir.path() / "models" / sub);
    std::ofstream(dir.path() / "models" / sub / name) << "weights";
    fs::resize_file(dir.path() / "models" / sub / name, 40'000'000'000);
  };
  EXPECT_EQ(default_video_model_type(dir.path(), false), "ltx");
  EXPECT_EQ(default_video_model_type(dir.path(), true), "wan5b") << "an image input without LTX's files";
  install("diffusion_models", "ltx-2.3-22b-distilled_fp8.safetensors");
  install("text_encoders", "gemma_3_12B_it_fp8_e4m3fn.safetensors");
  install("text_encoders", "ltx-2.3_text_projection_bf16.safetensors");
  install("vae", "LTX23_video_vae_bf16.safetensors");
  EXPECT_TRUE(ltx_video_files_installed(dir.path()));
  EXPECT_EQ(default_video_model_type(dir.path(), true), "ltx");
  install("diffusion_models", "wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors");
  install("diffusion_models", "wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors");
  install("text_encoders", "umt5_xxl_fp8_e4m3fn_scaled.safetensors");
  install("vae", "wan2.2_vae.safetensors");
  EXPECT_EQ(default_video_model_type(dir.path(), false), "wan");
  EXPECT_EQ(default_video_model_type(dir.path(), true), "ltx") << "the text-to-video experts animate no picture";
  VideoSettingsSources sources;
  sources.install = dir.path();
  const ComfyVideoSettings v = resolve_comfyui_video_settings(sources, {{"prompt", "waves"}});
  EXPECT_EQ(v.model_type_asked, "auto");
  EXPECT_EQ(v.model_type, "wan");
  EXPECT_TRUE(v.is_wan);
}

}  // namespace
}  // namespace sivo::media
