#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "core/child_process.h"
#include "core/testing/allowed_cpus.h"
#include "core/testing/installed.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/usable_cores.h"
#include "lanes/engine_ownership.h"
#include "lanes/gpu_inventory.h"
#include "lanes/testing/lane_test_ports.h"
#include "media/image/image_catalog.h"
#include "media/image/image_job.h"
#include "media/image/image_plan.h"
#include "media/image/media_models.h"
#include "media/image/media_request.h"
#include "media/image/media_runtime.h"
#include "media/image/native_settings.h"
#include "media/image/native_txt2img.h"
#include "media/image/vram_swap.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

NativePlanView plan(uint32_t w, uint32_t h, std::string tier, std::string device = "desktop",
                    uint32_t steps = 0, double cfg = 0) {
  NativePlanView p;
  p.width = w;
  p.height = h;
  p.quality_tier = std::move(tier);
  p.device_profile = std::move(device);
  p.steps = steps;
  p.cfg = cfg;
  return p;
}

// The catalogue is read from its embedded rows: every entry whole, a shared base taken by the
// entries that name it, and the packs' account put in for its placeholder.
TEST(ImageCatalog, EmbeddedRowsMakeWholeEntries) {
  const nlohmann::json catalog = builtin_image_model_catalog("some-owner");
  ASSERT_EQ(catalog.size(), 8u);
  std::set<std::string> ids;
  size_t owned = 0;
  for (const nlohmann::json& entry : catalog) {
    const std::string id = entry.value("id", "");
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_EQ(entry.value("kind", ""), "image") << id;
    EXPECT_FALSE(entry.value("title", "").empty()) << id;
    EXPECT_FALSE(entry.value("engine", "").empty()) << id;
    EXPECT_FALSE(entry.contains("shares")) << id;
    const std::string model = entry.value("model_id", "");
    EXPECT_EQ(model.find("{pack_owner}"), std::string::npos) << id;
    if (model.starts_with("some-owner/")) ++owned;
  }
  EXPECT_GE(owned, 3u);
  // Both Z-Image packs carry the shared text encoder and VAE and their own weights file.
  size_t z_image = 0;
  for (const nlohmann::json& entry : catalog) {
    if (entry.value("model_family", "") != "native_z_image_family") continue;
    ++z_image;
    EXPECT_EQ(entry.value("model_id", ""), "some-owner/Z-Image-Turbo-GGUF");
    ASSERT_TRUE(entry.contains("assets") && entry["assets"].size() == 2u) << entry.value("id", "");
    EXPECT_TRUE(entry.contains("filename"));
  }
  EXPECT_EQ(z_image, 2u);
  // The downloadable list reads whole entries: each pack the catalogue offers has its files.
  EXPECT_FALSE(list_downloadable_image_models(catalog).empty());
}

TEST(NativeSettings, RenderSizeFollowsTheFamilysLongEdgeCap) {
  struct Case {
    uint32_t w, h;
    std::string family, tier;
    bool phone;
    uint32_t rw, rh;
  };
  const Case cases[] = {
      {1280, 1280, "native_sdxl", "quality", false, 896, 896},
      {1280, 1280, "native_sdxl", "max", false, 1024, 1024},
      {512, 512, "native_sd3_5", "quality", false, 512, 512},
      {200, 100, "native_sdxs", "flash", true, 512, 256},
      {0, 512, "native_sdxl", "quality", false, 0, 512},
      {320, 256, "native_turbo_distilled", "quality", false, 480, 384},
  };
  for (const Case& c : cases) {
    const auto [rw, rh] = native_render_size(c.w, c.h, c.family, c.tier, c.phone);
    EXPECT_EQ(rw, c.rw) << c.family << " " << c.w << "x" << c.h;
    EXPECT_EQ(rh, c.rh) << c.family << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(snap_native_dimension(1024, 10), 64u);
  EXPECT_EQ(snap_native_dimension(1024, 5000), 1024u);
}

// A plan's own seed always wins; without one, the prompts some families are known to draw best get
// their fixed seed and every other render lets the runtime pick (-1).
TEST(NativeSettings, APresetSeedForThePromptsSomeFamiliesDrawBest) {
  struct Case {
    const char* prompt;
    const char* family;
    int64_t seed;
  };
  const Case cases[] = {
      {"one smartphone on a wooden table", "native_sd21_turbo_bundled", 6},
      {"one smartphone on a wooden table", "native_turbo_distilled", 7},
      {"one smartphone on a wooden table", "native_sdxl", -1},
      {"a cartoon phone beside a home server running local ai", "native_sdxl", 211},
      {"a phone, a laptop and a server on a desk", "native_sdxl", 7},
      {"a phone next to a home server running local ai", "native_sdxl", 13},
      {"a phone, a laptop and a server on a desk", "native_lightning_distilled", 2},
      {"a cartoon phone beside a home server running local ai", "native_lightning_distilled", 103},
      {"one adult woman walking in a park", "native_lightning_distilled", 5},
      {"a woman walking in a park", "native_lightning_distilled", -1},
      {"a red fox in snow", "native_sdxl", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(native_preset_seed(c.prompt, std::nullopt, c.family), c.seed) << c.prompt;
  EXPECT_EQ(native_preset_seed("one smartphone on a wooden table", 42, "native_turbo_distilled"), 42);
  EXPECT_EQ(native_preset_seed("a red fox", -1, "native_sdxl"), -1);
}

TEST(NativeSettings, StepsGuidanceSamplerAndSchedulerByFamily) {
  const std::pair<std::string, uint32_t> lightning[] = {
      {"sdxl_lightning_8step_unet", 8}, {"lightning-step-4", 4}, {"lightning_32step", 4}, {"plain", 4}};
  for (const auto& [name, steps] : lightning) EXPECT_EQ(lightning_step_count(name), steps) << name;

  struct Case {
    NativePlanView plan;
    std::string family, sampler_in;
    uint32_t steps;
    double cfg;
    std::string sampler, scheduler;
  };
  const Case cases[] = {
      {plan(512, 512, "flash", "desktop", 0), "native_hyper_sd_distilled", "euler_a", 1, 0.8, "euler",
       "discrete"},
      {plan(512, 512, "flash", "desktop", 30), "native_hyper_sd_distilled", "euler", 2, 0.8, "euler",
       "discrete"},
      {plan(512, 512, "flash", "desktop", 2), "native_turbo_distilled", "euler", 3, 0.8, "euler_a",
       "discrete"},
      {plan(512, 512, "max", "desktop", 0, 7), "native_turbo_distilled", "euler", 4, 1.2, "euler_a",
       "discrete"},
      {plan(512, 512, "quality", "desktop", 0, 7), "native_sdxl", "dpmpp_2m_sde", 22, 5.8, "dpm++2m",
       "discrete"},
      {plan(512, 512, "quality", "phone", 50, 9), "native_sd", "heun", 14, 6.2, "heun", "discrete"},
      {plan(512, 512, "draft", "desktop", 0), "native_sdxs", "heun", 1, 1.0, "euler_a", "discrete"},
  };
  for (const Case& c : cases) {
    NativePlanView p = c.plan;
    p.sampler = c.sampler_in;
    const NativeSamplingSettings s = native_sampling_settings(p, c.family, "model");
    EXPECT_EQ(s.steps, c.steps) << c.family << " " << c.plan.quality_tier;
    EXPECT_DOUBLE_EQ(s.cfg, c.cfg) << c.family << " " << c.plan.quality_tier;
    EXPECT_EQ(s.sampler, c.sampler) << c.family;
    EXPECT_EQ(s.scheduler, c.scheduler) << c.family;
  }
  NativePlanView lightning_plan = plan(512, 512, "quality");
  EXPECT_EQ(native_sampling_settings(lightning_plan, "native_lightning_distilled", "x").scheduler,
            "sgm_uniform");
  EXPECT_EQ(native_request_timeout_secs(plan(1, 1, "quality"), "native_sdxl"), 240u);
  EXPECT_EQ(native_request_timeout_secs(plan(1, 1, "quality", "phone"), "native_sdxs"), 90u);
  EXPECT_EQ(native_slot_wait_secs(plan(1, 1, "draft")), 45u);
}

// A native picture says what its model is good for: people asked of a draft model are told they
// will deform; the bundled SD 2.1 lane, the SDXS lane, other drafts and the rest each have their words.
TEST(MediaModels, TheQualityNoticeSaysWhatTheModelIsGoodFor) {
  const struct {
    const char* family;
    const char* prompt;
    const char* grade;
    bool limited;
    const char* message_start;
  } cases[] = {
      {"native_turbo_distilled", "A Woman walking her dog", "fast_draft", true,
       "The current native model is a fast/mobile draft model."},
      {"native_mobile_diffusion", "two hands holding a cup", "phone_draft", true,
       "The current native model is a fast/mobile draft model."},
      {"native_turbo_distilled", "a red teapot on a table", "fast_draft", false,
       "The current native model is optimized for speed and privacy."},
      {"native_turbo_distilled", "the mankind monument", "fast_draft", false,
       "The current native model is optimized for speed and privacy."},
      {"native_sd21_turbo_bundled", "a woman", "phone_quality", false, "The bundled SD 2.1 Turbo Q4 quality lane"},
      {"native_sdxs", "a woman", "phone_quality", false, "The current SDXS model is the instant small-phone lane."},
      {"native_sdxl", "a portrait", "pitch_quality", false,
       "The current native model family is suitable for higher-quality local generation"},
  };
  for (const auto& c : cases) {
    const nlohmann::json notice = native_quality_notice(c.family, c.prompt);
    EXPECT_EQ(notice["grade"], c.grade) << c.family;
    EXPECT_EQ(notice["human_scene_quality_limited"], c.limited) << c.family << ": " << c.prompt;
    EXPECT_TRUE(notice["message"].get<std::string>().starts_with(c.message_start)) << notice["message"];
    EXPECT_TRUE(notice["recommended_next"].get<std::string>().starts_with("Use one native Generate route"));
  }
}

TEST(MediaModels, FamiliesNeedsAndTheChosenModel) {
  EXPECT_EQ(native_image_family_for_model("sd-turbo-q8.gguf"), "native_turbo_distilled");
  EXPECT_EQ(native_image_family_for_model("juggernautXL.gguf"), "native_sdxl");
  EXPECT_EQ(native_image_family_for_model("z_image_turbo-Q8_0.gguf"), "native_z_image_family");
  EXPECT_EQ(native_image_grade_for_family("native_turbo_distilled"), "fast_draft");
  EXPECT_EQ(media_vram_need_mb("sd-turbo.safetensors"), 4096u);
  EXPECT_EQ(media_vram_need_mb("sdxs-512.gguf"), 1536u);
  EXPECT_EQ(media_vram_need_mb("juggernautXL.safetensors"), 10240u);
  // Image families by name; the video and 3D families are not image models.
  for (const auto& [name, image] : std::vector<std::pair<std::string, bool>>{{"dreamshaper-xl.safetensors", true},
                                                                            {"flux1-schnell-q4.gguf", true},
                                                                            {"wan2.2-ti2v-5b-q8_0.gguf", false},
                                                                            {"ltx-video-2b.gguf", false},
                                                                            {"triposr.ckpt", false}})
    EXPECT_EQ(names_image_model_family(name), image) << name;

  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  for (const auto& [folder, name] :
       std::vector<std::pair<fs::path, std::string>>{{a, "sdxs-512-q8.gguf"},
                                                     {b, "sdxl-lightning-4step.gguf"},
                                                     {b, "notes.txt"},
                                                     {a, "z_image_vae.safetensors"}})
    std::ofstream(folder / name) << "w";
  const ModelDirs dirs{a, b};
  // Only bare names of weight files resolve, in folder order.
  EXPECT_EQ(find_media_model_by_name(dirs, "sdxl-lightning-4step.gguf"), b / "sdxl-lightning-4step.gguf");
  for (const char* refused : {"notes.txt", "../a/sdxs-512-q8.gguf", "/etc/passwd", "sub/x.gguf", ""})
    EXPECT_FALSE(find_media_model_by_name(dirs, refused)) << refused;
  // The SDXS draft ranks first by class; a preferred draft never displaces a full model, but
  // here both are few-step drafts, so the preference stands.
  EXPECT_EQ(find_best_media_model(dirs, std::nullopt, {}), a / "sdxs-512-q8.gguf");
  EXPECT_EQ(choose_media_model_file(dirs, std::nullopt, std::string("sdxl-lightning-4step.gguf"), {}),
            a / "sdxs-512-q8.gguf");  // class 10 against class 5: the better class wins
  EXPECT_EQ(choose_media_model_file(dirs, std::string("sdxl-lightning-4step.gguf"), std::nullopt, {}),
            b / "sdxl-lightning-4step.gguf");
  EXPECT_EQ(choose_media_model_file(dirs, std::string("../../etc/passwd"), std::nullopt, {}),
            a / "sdxs-512-q8.gguf");

  // The native model of a request is a bare installed name; a path is refused.
  EXPECT_EQ(resolve_native_image_model(json{{"native_model", "sdxs-512-q8.gguf"}}, dirs).value(),
            "sdxs-512-q8.gguf");
  EXPECT_EQ(resolve_native_image_model(json{{"native_model", (a / "sdxs-512-q8.gguf").string()}}, dirs)
                .error()
                .message,
            "native_model must be an installed model filename, not a filesystem path");
  EXPECT_EQ(resolve_native_image_model(json::object(), dirs).value(), "");
  // The first named of native_model, image_model and model_filename counts, trimmed; a folder in
  // front of a name is refused even when the file exists; a name not installed is named back.
  const struct {
    json body;
    std::string model, error;
  } named[] = {
      {{{"native_model", "  sdxs-512-q8.gguf "}}, "sdxs-512-q8.gguf", ""},
      {{{"native_model", " "}, {"image_model", "sdxl-lightning-4step.gguf"}}, "sdxl-lightning-4step.gguf", ""},
      {{{"model_filename", "sdxs-512-q8.gguf"}}, "sdxs-512-q8.gguf", ""},
      {{{"image_model", "sdxl-lightning-4step.gguf"}, {"model_filename", "missing.gguf"}},
       "sdxl-lightning-4step.gguf",
       ""},
      {{{"model_filename", "b/sdxl-lightning-4step.gguf"}},
       "",
       "native_model must be an installed model filename, not a filesystem path"},
      {{{"image_model", "missing.gguf"}},
       "",
       "The selected native image model 'missing.gguf' is not installed in Sivo media storage"},
  };
  for (const auto& c : named) {
    const auto got = resolve_native_image_model(c.body, dirs);
    EXPECT_EQ(got.value_or(""), c.model) << c.body;
    EXPECT_EQ(got ? "" : got.error().message, c.error) << c.body;
  }
}

// The chosen model is written into the result; a different name the runtime reported is kept
// beside it, the same name adds nothing, and a blank model or a result without a config is left.
TEST(MediaModels, TheChosenNativeModelIsRecordedInTheResult) {
  const struct {
    json result;
    std::string model;
    json want;
  } cases[] = {
      {{{"config", {{"native_model", "a.gguf"}}}},
       "b.gguf",
       {{"config", {{"native_model", "b.gguf"}, {"native_model_runtime_reported", "a.gguf"}}}}},
      {{{"config", {{"native_model", "b.gguf"}}}}, " b.gguf ", {{"config", {{"native_model", "b.gguf"}}}}},
      {{{"config", json::object()}}, "b.gguf", {{"config", {{"native_model", "b.gguf"}}}}},
      {{{"config", {{"native_model", "a.gguf"}}}}, "  ", {{"config", {{"native_model", "a.gguf"}}}}},
      {{{"error", "x"}}, "b.gguf", {{"error", "x"}}},
      {json::array(), "b.gguf", json::array()},
  };
  for (const auto& c : cases) {
    json result = c.result;
    native_image_model_config(result, c.model);
    EXPECT_EQ(result, c.want) << c.result << " with " << c.model;
  }
}

// The companion files of a model are never a default model; a companion is found by all its
// keywords in any case, and a folder's sub-folders are not entered.
TEST(MediaModels, CompanionsAndDefaultModels) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  fs::create_directories(a / "nested");
  for (const char* name : {"z_image_vae.safetensors", "qwen3-4b-z_image_qwen.safetensors", "wan2.2_vae.safetensors"})
    std::ofstream(a / name) << "w";
  std::ofstream(a / "nested" / "sdxl-lightning-4step.gguf") << "w";
  const ModelDirs dirs{a};
  struct Case {
    const char* what;
    std::optional<fs::path> got;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"the Wan VAE is a default model (wan), the Z-Image companions are not",
       find_best_media_model(dirs, std::nullopt, {}), a / "wan2.2_vae.safetensors"},
      {"a companion by keywords in any case", find_media_companion(dirs, {"WAN", "Vae"}, {}),
       a / "wan2.2_vae.safetensors"},
      {"every keyword must be in the name", find_media_companion(dirs, {"wan", "audio"}, {}), std::nullopt},
      {"a file in a sub-folder is not found by name", find_media_model_by_name(dirs, "sdxl-lightning-4step.gguf"),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  fs::remove(a / "wan2.2_vae.safetensors");
  EXPECT_EQ(find_best_media_model(dirs, std::nullopt, {}), std::nullopt);
}

// The user's preferred model stands unless a better-ranked file is installed; a few-step draft
// model never displaces a full model, even of the same rank.
TEST(MediaModels, APreferredDraftNeverDisplacesAFullModel) {
  const std::vector<lanes::GpuInfo> big{lanes::GpuInfo{"G", 24576, 24000, 89, true}};
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::optional<std::string> preferred;
    std::vector<lanes::GpuInfo> gpus;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a draft of the same rank as the full model", {"segmind-vega-q8.gguf", "lcm-sd15-q8.gguf"},
       "lcm-sd15-q8.gguf", {}, "segmind-vega-q8.gguf"},
      {"a full model of the same rank is kept", {"segmind-vega-q8.gguf", "flux1-schnell-q8.gguf"},
       "flux1-schnell-q8.gguf", {}, "flux1-schnell-q8.gguf"},
      {"the SDXS draft beside a usable Lightning checkpoint",
       {"sdxs-512-q8.gguf", "realvisxl-lightning.safetensors"}, "sdxs-512-q8.gguf", big,
       "realvisxl-lightning.safetensors"},
      {"the draft alone", {"sdxs-512-q8.gguf"}, "sdxs-512-q8.gguf", big, "sdxs-512-q8.gguf"},
      {"a preferred name that is not installed", {"lcm-sd15-q8.gguf"}, "gone.gguf", {}, "lcm-sd15-q8.gguf"},
      {"nothing installed", {}, "lcm-sd15-q8.gguf", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.files) std::ofstream(dir.path() / name) << "w";
    const auto got = choose_media_model_file(ModelDirs{dir.path()}, std::nullopt, c.preferred, c.gpus);
    const std::optional<fs::path> want =
        c.want ? std::optional<fs::path>(dir.path() / *c.want) : std::optional<fs::path>();
    EXPECT_EQ(got, want) << c.what;
  }
}

// A Z-Image model is usable only beside its Qwen3 encoder and its VAE; a fast native GGUF only
// when the machine's free memory leaves room for the file and a margin.
TEST(MediaModels, UsabilityLooksBesideTheFileAndAtTheMemory) {
  TempDir dir;
  const std::vector<lanes::GpuInfo> big{lanes::GpuInfo{"G", 24576, 24000, 89, true}};
  const fs::path z = dir.path() / "z_image_turbo_q8_0.gguf";
  std::ofstream(z) << "w";
  EXPECT_EQ(media_model_priority(z, big), 75u);  // no encoder, no VAE
  std::ofstream(dir.path() / "z_image_qwen3_4b.safetensors") << "w";
  EXPECT_EQ(media_model_priority(z, big), 75u);  // still no VAE
  std::ofstream(dir.path() / "z_image_vae.safetensors") << "w";
  EXPECT_EQ(media_model_priority(z, big), 1u);

  const auto available = lanes::read_mem_available_mb();
  ASSERT_TRUE(available);
  const fs::path vega = dir.path() / "foo.native.segmind-vega-turbo.gguf";
  const fs::path realvis = dir.path() / "bar.native.realvis-lightning.gguf";
  struct Case {
    const char* what;
    fs::path file;
    uint64_t mb;
    uint64_t want;
  };
  const Case cases[] = {
      {"a small Vega file", vega, 1, 8},
      {"a Vega file larger than the free memory", vega, *available + 4096, 65},
      {"a small RealVis file", realvis, 1, 5},
      {"a RealVis file within 2 GiB of the free memory", realvis, *available - 1024, 70},
  };
  for (const auto& c : cases) {
    { std::ofstream(c.file) << "w"; }
    fs::resize_file(c.file, c.mb << 20);  // sparse: nothing is written
    EXPECT_EQ(media_model_priority(c.file, big), c.want) << c.what;
  }
}

TEST(MediaRuntime, CommandLineByFamily) {
  TempDir dir;
  const ModelDirs dirs{dir.path()};
  for (const char* name :
       {"juggernautXL.gguf", "sdxl-lightning.gguf", "vae.safetensors", "clip_l.safetensors"})
    std::ofstream(dir.path() / name) << "w";
  MapEnv env;
  auto plain = media_runtime_args(dir.path() / "sd-turbo.gguf", 18100, dirs, {}, env);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<std::string>(plain->begin(), plain->begin() + 4),
            (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", "18100"}));
  EXPECT_EQ(std::vector<std::string>(plain->begin() + 6, plain->end()),
            (std::vector<std::string>{"--disable-image-metadata", "--model",
                                      (dir.path() / "sd-turbo.gguf").string()}));
  // A fast SDXL GGUF takes the VAE beside it and tiles the decode unless the CPU is forced.
  auto fast = media_runtime_args(dir.path() / "sdxl-lightning.gguf", 18100, dirs, {}, env);
  ASSERT_TRUE(fast);
  const std::string joined = [&] {
    std::string s;
    for (const auto& a : *fast) s += a + " ";
    return s;
  }();
  EXPECT_NE(joined.find("--force-sdxl-vae-conv-scale --vae " + (dir.path() / "vae.safetensors").string() +
                        " --diffusion-fa --vae-tiling --vae-tile-size 32x32"),
            std::string::npos)
      << joined;
  // A photoreal SDXL base model without its clip_g encoder cannot start.
  auto missing = media_runtime_args(dir.path() / "juggernautXL.gguf", 18100, dirs, {}, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Selected SDXL native model needs a companion clip_g encoder in the models directory.");
  EXPECT_GE(media_runtime_threads(), 2u);

  // What the runtime does not load it refuses to start with, and the predicate says so beforehand.
  const std::pair<const char*, bool> families[] = {
      {"ltx-2.3-22b-dev-Q4_K_M.gguf", false}, {"LTXV-13B-0.9.7.gguf", false}, {"sd-turbo.gguf", true}};
  for (const auto& [name, loads] : families) {
    EXPECT_EQ(media_runtime_loads_model(name), loads) << name;
    auto args = media_runtime_args(dir.path() / name, 18100, dirs, {}, env);
    EXPECT_EQ(args.has_value(), loads) << name;
    if (!args) {
      EXPECT_TRUE(args.error().message.starts_with("Selected LTX video model needs its Gemma text encoder"))
          << args.error().message;
    }
  }
}

// A Wan 2.2 I2V 14B low-noise expert, however its name writes "low noise", gets the Wan 2.1 VAE and
// its high-noise partner.
TEST(MediaRuntime, AWanLowNoiseExpertTakesItsHighNoisePartner) {
  struct Case {
    const char* low;
    const char* high;
  };
  const Case cases[] = {
      {"wan2.2_i2v_low_noise_14B_fp8_scaled.safetensors", "wan2.2_i2v_high_noise_14B_fp8_scaled.safetensors"},
      {"Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", "Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ModelDirs dirs{dir.path()};
    for (const char* name : {"umt5-xxl-encoder-Q8_0.gguf", "wan_2.1_vae.safetensors", "wan2.2_vae.safetensors",
                             c.low, c.high})
      std::ofstream(dir.path() / name) << "w";
    MapEnv env;
    auto args = media_runtime_args(dir.path() / c.low, 18092, dirs, {}, env);
    ASSERT_TRUE(args) << c.low << ": " << args.error().message;
    auto after = [&](const std::string& flag) -> std::string {
      auto it = std::find(args->begin(), args->end(), flag);
      return it != args->end() && it + 1 != args->end() ? *(it + 1) : std::string("<absent>");
    };
    EXPECT_EQ(after("--vae"), (dir.path() / "wan_2.1_vae.safetensors").string()) << c.low;
    EXPECT_EQ(after("--high-noise-diffusion-model"), (dir.path() / c.high).string()) << c.low;
  }
}

// A Wan model's text encoder is the best UMT5-XXL file there: FP16 first, then Q8, then the rest
// by quantisation, and a GGUF before a safetensors file of the same precision.
TEST(MediaRuntime, AWanModelTakesTheBestTextEncoder) {
  struct Case {
    std::vector<const char*> encoders;
    const char* chosen;
  };
  const Case cases[] = {
      {{"umt5-xxl-Q4_K_M.gguf", "umt5-xxl-Q8_0.gguf"}, "umt5-xxl-Q8_0.gguf"},
      {{"umt5-xxl-Q3_K_S.gguf", "umt5-xxl-Q5_K_M.gguf", "umt5-xxl-Q4_K_M.gguf"}, "umt5-xxl-Q5_K_M.gguf"},
      {{"umt5-xxl-Q8_0.gguf", "umt5-xxl-fp16.safetensors"}, "umt5-xxl-fp16.safetensors"},
      {{"umt5-xxl-fp16.safetensors", "umt5-xxl-fp16.gguf"}, "umt5-xxl-fp16.gguf"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ModelDirs dirs{dir.path()};
    for (const char* name : c.encoders) std::ofstream(dir.path() / name) << "w";
    for (const char* name : {"wan2.2_vae.safetensors", "wan2.2_ti2v_5B_Q8_0.gguf"}) std::ofstream(dir.path() / name) << "w";
    MapEnv env;
    auto args = media_runtime_args(dir.path() / "wan2.2_ti2v_5B_Q8_0.gguf", 18092, dirs, {}, env);
    ASSERT_TRUE(args) << c.chosen << ": " << args.error().message;
    const auto it = std::find(args->begin(), args->end(), "--t5xxl");
    ASSERT_TRUE(it != args->end() && it + 1 != args->end()) << c.chosen;
    EXPECT_EQ(*(it + 1), (dir.path() / c.chosen).string());
  }
}

// The runtime's "--threads" comes from the cores this process may use, never from the machine's
// count: a node pinned to one or two cores of many starts the runtime with that many threads.
TEST(MediaRuntime, ThreadsFromTheUsableCoresNeverMoreThanThem) {
  const struct {
    unsigned usable;
    uint64_t threads;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {8, 6}, {15, 11}, {64, 48}};
  for (const auto& c : cases) EXPECT_EQ(media_runtime_threads(c.usable), c.threads) << c.usable << " cores";

  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const std::vector<int> cpus = sivo::testing::allowed_cpus(2).first;
  // A cgroup quota below the allowed cores narrows them further.
  const uint64_t quota = cgroup_core_quota().value_or(CPU_SETSIZE);
  TempDir dir;
  for (size_t allowed = 1; allowed <= cpus.size(); ++allowed) {
    SCOPED_TRACE(std::to_string(allowed) + " allowed cores");
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &narrow);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
    const auto args = media_runtime_args(dir.path() / "sd-turbo.gguf", 18100, ModelDirs{dir.path()}, {}, MapEnv{});
    const uint64_t threads = media_runtime_threads();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    ASSERT_TRUE(args);
    const uint64_t usable = std::min<uint64_t>(allowed, quota);
    EXPECT_EQ(threads, usable);
    ASSERT_GE(args->size(), 6u);
    EXPECT_EQ((*args)[4], "--threads");
    EXPECT_EQ((*args)[5], std::to_string(usable));
  }
}

// The clean-up of the runtime's port ends only a runtime this node started: another one of the
// same program on the same port (another node's: not in this node's record) is left running.
TEST(MediaRuntime, ThePortCleanUpEndsOnlyTheRuntimeThisNodeStarted) {
  std::error_code ec;
  const std::filesystem::path python = std::filesystem::canonical("/usr/bin/python3", ec);
  SIVO_SKIP_UNLESS_INSTALLED(!ec) << "no /usr/bin/python3";
  sivo::testing::TempDir dir;
  const std::filesystem::path program = dir.write("bin/sd-server", "#!" + python.string() +
                                                                       "\nimport time\ntime.sleep(120)\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  MediaRuntimeConfig config;
  config.port = lanes::test_ports::quiet_free_port();
  config.executable = program;
  config.data_dir = dir.path() / "data";
  std::filesystem::create_directories(config.data_dir);
  const MediaRuntime runtime(config);
  auto start = [&] {
    ChildSpec spec;
    spec.program = program;
    spec.args = {"--listen-port", std::to_string(config.port)};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child);
    return child ? std::move(*child) : nullptr;
  };
  auto ours = start();
  auto other = start();
  ASSERT_TRUE(ours && other);
  lanes::StartedEngineRecord(config.data_dir).note(ours->pid());
  // Both are found as the program on the port once the interpreter runs the script.
  for (int looks = 0; looks < 500 && runtime.find_pids().size() < 2; ++looks)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runtime.find_pids().size(), 2u);
  EXPECT_EQ(runtime.kill_port_processes(), 1u);
  for (int looks = 0; looks < 500 && !ours->try_wait(); ++looks)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ours->try_wait().has_value()) << "this node's runtime runs on";
  EXPECT_FALSE(other->try_wait().has_value()) << "another node's runtime was ended";
}

// The raw probe reads the first bytes of the answer to GET /sdapi/v1/options: a 200 status line
// of HTTP/1.1 or HTTP/1.0 in valid UTF-8 is up, any other status, bytes that are not UTF-8 or
// nothing listening is not.
TEST(MediaRuntime, TheRawProbeWantsA200StatusLine) {
  struct Case {
    const char* what;
    std::string reply;
    bool up;
  };
  const Case cases[] = {
      {"HTTP/1.1 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", true},
      {"a 503 while loading", "HTTP/1.1 503 Service Unavailable\r\n\r\n", false},
      {"not HTTP", "hello\r\n", false},
      {"a 200 whose first bytes are not UTF-8", "HTTP/1.1 200 OK\r\nX-Tag: \xff\xfe\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    std::string asked;
    sivo::testing::StubHttpServer server([&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
      asked = req.target;
      conn.send(c.reply);
    });
    EXPECT_EQ(probe_media_runtime_port(server.port(), std::chrono::milliseconds(500)), c.up) << c.what;
    EXPECT_EQ(asked, "/sdapi/v1/options") << c.what;
  }
  EXPECT_FALSE(probe_media_runtime_port(lanes::test_ports::quiet_free_port(), std::chrono::milliseconds(300)));
}

TEST(VramSwap, FitDecisionAndReport) {
  const std::vector<lanes::GpuInfo> gpu{{.name = "g", .vram_mb = 8192, .free_vram_mb = 7168}};
  EXPECT_EQ(decide_vram_swap_fit(gpu, "sdxl.gguf", true, true).reason, "media runtime already resident");
  EXPECT_EQ(decide_vram_swap_fit(gpu, "sdxl.gguf", false, false).reason, "operator lane is not resident");
  EXPECT_EQ(decide_vram_swap_fit({}, "sdxl.gguf", true, false).reason,
            "no CUDA GPUs detected; no VRAM swap needed");
  const VramSwapFit fits = decide_vram_swap_fit(gpu, "sdxl.gguf", true, false);  // 6144 + 1024 = 7168
  EXPECT_TRUE(fits.fits);
  EXPECT_EQ(fits.reason,
            "operator and media fit together: best candidate GPU has 7168MB free for 7168MB need");
  const std::vector<lanes::GpuInfo> smaller{{.name = "g", .vram_mb = 8192, .free_vram_mb = 7167}};
  EXPECT_FALSE(decide_vram_swap_fit(smaller, "sdxl.gguf", true, false).fits);

  VramSwapReport report;
  report.media_kind = "image";
  report.operator_port = 18080;
  EXPECT_EQ(
      serialize_vram_swap_report(report).dump(),
      R"({"media_kind":"image","action":"none","fit_decision":"not_checked","operator_port":18080,)"
      R"("operator_was_running":false,"operator_evicted":false,"operator_restored":false,)"
      R"("media_was_running":false,"media_started":false,"media_unloaded":false,"total_ms":0,"phases":[],)"
      R"("error":null})");
  EXPECT_TRUE(operator_lane_is_external(MapEnv{{"SIVO_OPERATOR_LANE_EXTERNAL", " TRUE "}}));
  EXPECT_FALSE(operator_lane_is_external(MapEnv{{"SIVO_OPERATOR_LANE_EXTERNAL", "yes"}}));
}

// Why no native picture came: what the scan found (runtime, model), whether the runtime is the
// CUDA build, and the word's article.
TEST(NativeMediaRuntimeText, FollowsTheScanAndTheCudaBuild) {
  struct Case {
    bool runtime, model, gpu;
    const char* word;
    std::string start;
  };
  const Case cases[] = {
      {true, true, true, "image",
       "Sivo' native media runtime is installed, the GPU-capable sd-server is available, and an image model is "
       "present, but sd-server is not running on port 18092 yet."},
      {true, true, false, "video",
       "Sivo' native media runtime is installed, the CPU fallback sd-server is available, and a video model is "
       "present, but sd-server is not running on port 18092 yet."},
      {true, false, true, "image",
       "Sivo' native media runtime is installed, but this host does not have a supported image model in the app "
       "models directory."},
      {false, true, false, "video", "A local video model appears to be installed, but the bundled sd-server runtime "
                                   "is missing."},
      {false, false, true, "image", "No local image runtime is ready."},
  };
  for (const Case& c : cases) {
    const std::string text = native_media_runtime_text(c.runtime, c.model, c.gpu, c.word, 18092);
    EXPECT_TRUE(text.starts_with(c.start)) << text;
  }
}

TEST(ImagePlan, RequestMembersTheRouteReads) {
  EXPECT_TRUE(native_only_requested(json::object()));
  EXPECT_TRUE(native_only_requested(json{{"native_only", "false"}}));  // only the boolean false opens it
  EXPECT_FALSE(native_only_requested(json{{"native_only", false}}));
  EXPECT_EQ(first_request_reference_image(json{{"image_paths", {"", "/media/outputs/a.png"}}}),
            "/media/outputs/a.png");
  EXPECT_FALSE(first_request_reference_image(json{{"prompt", "x"}}));
  const ImagePlan p =
      resolve_image_plan(json{{"width", 100000}, {"quality_tier", "Draft"}, {"denoise", 2}}, "pre");
  EXPECT_EQ(p.native.width, 4096u);
  EXPECT_EQ(p.native.quality_tier, "draft");
  EXPECT_DOUBLE_EQ(p.denoise_strength, 1.0);
  EXPECT_EQ(p.output_prefix, "pre");
}

TEST(Txt2imgAnswer, TheFirstImageMustBeAPngWithinTheBudget) {
  auto answer = [](int status, std::string body) {
    HttpResponse r;
    r.head.status = status;
    r.body = std::move(body);
    return r;
  };
  EXPECT_EQ(png_from_render_answer(answer(500, "engine down"), "txt2img").error().message,
            "Native sd-server rejected txt2img with HTTP 500: engine down");
  EXPECT_EQ(png_from_render_answer(answer(200, R"({"images":[]})"), "img2img").error().message,
            "Native sd-server img2img returned no image data");
  EXPECT_EQ(png_from_render_answer(answer(200, R"({"images":["aGVsbG8="]})"), "txt2img").error().message,
            "Native sd-server txt2img returned only 5 byte(s), not a PNG image");
  EXPECT_EQ(loaded_model_name(json{{"model", "m.gguf"}}), "m.gguf");
  EXPECT_EQ(loaded_model_name(json{{"sd_model_checkpoint", "a"}, {"model", "b"}}), "a");
}

TEST(ChatMediaLink, TheAnswersErrorWinsThenTheFirstNonBlankKeyThenNoFile) {
  const struct {
    json answer;
    std::string want;  // the link, or the error text
    bool ok;
  } kCases[] = {
      {{{"error", "engine down"}, {"url", "/a.png"}}, "engine down", false},
      {{{"url", "  "}, {"image_url", "/b.png"}, {"path", "/c.png"}}, "/b.png", true},
      {{{"url", 3}, {"path", "/c.png"}}, "/c.png", true},
      {{{"error", 5}, {"file", "/d.png"}}, "/d.png", true},
      {{{"status", "done"}}, "the image backend returned no image", false},
      {json::array(), "the image backend returned no image", false},
  };
  for (const auto& c : kCases) {
    const Result<std::string> link = chat_media_link(c.answer, {"url", "image_url", "path", "file"}, "image");
    ASSERT_EQ(link.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *link : link.error().message, c.want) << c.answer;
  }
}

}  // namespace
}  // namespace sivo::media
