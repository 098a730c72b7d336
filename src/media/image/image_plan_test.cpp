// The merged image plan, the prompt rewriting and the negative prompt it carries: what a request,
// the stored settings and the installed model files make of one picture.
#include "media/image/image_plan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "media/image/image_server_files.h"
#include "media/image/image_server_job.h"
#include "media/image/negative_prompt.h"
#include "media/image/prompt_rules.h"
#include "media/image/prompt_tests.h"
#include "media/image/workflow_registry.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

void put_file(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// An image server install folder holding the given files under models/.
struct PlanInstall {
  TempDir dir;
  fs::path root = dir.path() / "ComfyUI";
  PlanInstall& add(std::string_view sub, std::string_view name) {
    put_file(root / "models" / sub / name);
    return *this;
  }
  PlanInstall& qwen_set() {
    return add("diffusion_models", "qwen_image_2512_fp8_e4m3fn.safetensors")
        .add("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors")
        .add("vae", "qwen_image_vae.safetensors");
  }
  ImagePlanSources sources(json settings = json::object(), MediaWorkflowRegistry registry = {}) const {
    return ImagePlanSources{std::move(settings), false, root, std::move(registry)};
  }
};

ImagePlan plan_of(const ImagePlanSources& s, const json& request, std::string_view prompt = "a quiet scene") {
  return resolve_comfyui_image_settings(s, request, prompt, "sivo_img");
}

TEST(ImagePlan, DefaultsOfAnEmptyRequest) {
  PlanInstall none;
  const ImagePlan p = plan_of(none.sources(), json::object());
  EXPECT_EQ(std::pair(p.native.width, p.native.height), std::pair(1280u, 1280u));
  EXPECT_EQ(p.native.quality_tier, "quality");
  EXPECT_EQ(p.native.device_profile, "auto");
  EXPECT_EQ(p.model_mode, "sdxl_auto");
  EXPECT_EQ(p.checkpoint, "RealVisXL_V5.0_fp16.safetensors");
  EXPECT_EQ(p.native.sampler, "dpmpp_2m_sde");
  EXPECT_EQ(p.native.scheduler, "karras");
  EXPECT_EQ(p.native.steps, 36u);
  EXPECT_DOUBLE_EQ(p.native.cfg, 6.5);
  EXPECT_FALSE(p.native.seed);
  EXPECT_TRUE(p.hires_enabled);
  EXPECT_TRUE(p.upscale_enabled);
  EXPECT_EQ(p.upscale_model, "");
  EXPECT_FALSE(p.sdxl_refiner_enabled);
  EXPECT_TRUE(p.freeu_enabled);
  EXPECT_FALSE(p.magcache_enabled);
  EXPECT_FALSE(p.flux || p.qwen_image || p.qwen_image_edit);
  EXPECT_EQ(p.output_prefix, "sivo_img");
  // The node-graph server is never sent an upscale stage without an upscaler file.
  auto checked = checked_image_server_plan(p, json::object());
  ASSERT_TRUE(checked);
  EXPECT_FALSE(checked->upscale_enabled);
}

TEST(ImagePlan, SizesFromThePromptTheRequestAndTheSettings) {
  PlanInstall none;
  struct Case {
    const char* name;
    json settings, request;
    std::string prompt;
    uint32_t w, h;
  };
  const std::vector<Case> cases = {
      {"poster", {}, json::object(), "a concert poster", 960, 1344},
      {"poster at flash counts as a design layout", {}, {{"tier", "flash"}}, "a concert poster", 928, 1280},
      {"small sizes grow to a 384 short side", {}, {{"width", 100}, {"height", 100}}, "a cat", 384, 384},
      {"large sizes shrink to 2048", {}, {{"width", 4096}, {"height", 1024}}, "a cat", 2048, 512},
      {"one asked side keeps the other", {}, {{"width", 1024}}, "a cat", 1024, 1280},
      {"square settings size yields to the prompt", {{"comfyui_image_resolution", "1024x1024"}}, json::object(),
       "a dragon over a castle", 1536, 896},
      {"custom settings size stays", {{"comfyui_image_resolution", "1000x700"}}, json::object(),
       "a dragon over a castle", 992, 704},
      {"custom size yields to a device kit", {{"comfyui_image_resolution", "1000x700"}}, json::object(),
       "a phone, a laptop and a server", 1024, 768},
      {"a side below 256 does not parse", {{"comfyui_image_resolution", "200x200"}}, json::object(), "a cat",
       1280, 1280},
      {"an outdoor person", {}, json::object(), "a woman in the park", 1152, 896},
      {"a portrait", {}, json::object(), "a portrait of a man", 960, 1280},
  };
  for (const Case& c : cases) {
    const ImagePlan p = plan_of(none.sources(c.settings.is_object() ? c.settings : json::object()), c.request,
                                c.prompt);
    EXPECT_EQ(std::pair(p.native.width, p.native.height), std::pair(c.w, c.h)) << c.name;
  }
}

TEST(ImagePlan, DeviceClassesAndTiers) {
  struct Word {
    const char* in;
    const char* out;
  };
  for (const Word& w : std::vector<Word>{{" iPad ", "phone"}, {"ANDROID", "phone"}, {"max", "server"},
                                         {"workstation", "server"}, {"laptop", "desktop"}, {"toaster", "auto"}})
    EXPECT_EQ(normalize_image_device_class(w.in), w.out) << w.in;
  struct Tier {
    json request;
    const char* tier;
  };
  for (const Tier& t : std::vector<Tier>{{{{"tier", "ultra"}}, "max"},
                                         {{{"quality_tier", "preview"}}, "flash"},
                                         {{{"tier", "fast"}}, "draft"},
                                         {{{"tier", 3}, {"draft", true}}, "draft"},
                                         {{{"tier", 3}}, "quality"},
                                         {{{"preview_mode", true}}, "flash"},
                                         {{{"quality_tier", 1}, {"tier", "max"}}, "quality"}})
    EXPECT_EQ(resolve_image_quality_tier(t.request), t.tier) << t.request.dump();

  PlanInstall none;
  // A product prompt with no tier asked becomes "max"; asking for speed or a phone keeps "quality".
  EXPECT_EQ(plan_of(none.sources(), json::object(), "a laptop on a desk").native.quality_tier, "max");
  EXPECT_EQ(plan_of(none.sources(), {{"speed_priority", true}}, "a laptop").native.quality_tier, "flash");
  EXPECT_EQ(plan_of(none.sources(), {{"mobile", true}}, "a laptop").native.device_profile, "phone");
  EXPECT_EQ(plan_of(none.sources({{"comfyui_image_device_profile", "cloud"}}), json::object()).native.device_profile,
            "server");
  EXPECT_EQ(plan_of(none.sources(), {{"target_device", 5}, {"runtime_profile", "pc"}}).native.device_profile,
            "desktop");
}

TEST(ImagePlan, APhoneGetsASmallPictureAndNoPasses) {
  PlanInstall none;
  none.add("upscale_models", "RealESRGAN_x4plus.pth").add("checkpoints", "sd_xl_refiner_1.0.safetensors");
  const ImagePlan p = plan_of(
      none.sources(), {{"device_profile", "phone"}, {"hires", true}, {"refiner", true}, {"upscale", true}, {"freeu", true}});
  EXPECT_EQ(std::max(p.native.width, p.native.height), 512u);
  EXPECT_FALSE(p.hires_enabled || p.sdxl_refiner_enabled || p.upscale_enabled || p.freeu_enabled);
}

TEST(ImagePlan, ModelModesEnginesAndCheckpoints) {
  PlanInstall qwen;
  qwen.qwen_set()
      .add("checkpoints", "animagine-xl-4.0.safetensors")
      .add("upscale_models", "4x-UltraSharp.pth")
      .add("upscale_models", "RealESRGAN_x4plus.pth")
      .add("checkpoints", "sd_xl_refiner_1.0.safetensors");
  // A stored SDXL mode gives way to automatic choice once a Qwen set is installed; an asked one stays.
  EXPECT_EQ(plan_of(qwen.sources({{"comfyui_image_model", "sdxl_epic"}}), json::object()).model_mode, "sdxl_auto");
  EXPECT_EQ(plan_of(qwen.sources(), {{"model", "sdxl_epic"}}).model_mode, "sdxl_epic");

  const ImagePlan q = plan_of(qwen.sources(), {{"model", "qwen_image"}});
  EXPECT_TRUE(q.qwen_image);
  EXPECT_EQ(q.diffusion_model_override, "qwen_image_2512_fp8_e4m3fn.safetensors");
  EXPECT_EQ(q.native.steps, 50u);
  EXPECT_DOUBLE_EQ(q.native.cfg, 4.0);
  EXPECT_EQ(q.native.sampler, "euler");
  EXPECT_EQ(q.native.scheduler, "simple");
  EXPECT_FALSE(q.freeu_enabled);
  EXPECT_EQ(q.negative_prompt.substr(0, 30), "low resolution, low quality, d");

  // Qwen asked with a reference but no edit set: the checkpoint graph, keeping the mode's upscaler
  // preference and no automatic refiner.
  const ImagePlan r = plan_of(qwen.sources(), {{"model", "qwen_image"}, {"reference_image", "a.png"}});
  EXPECT_FALSE(r.flux || r.qwen_image || r.qwen_image_edit);
  EXPECT_EQ(r.model_mode, "qwen_image");
  EXPECT_EQ(r.upscale_model, "4x-UltraSharp.pth");
  EXPECT_FALSE(r.sdxl_refiner_enabled);
  // Flux is asked but not installed: the checkpoint graph.
  EXPECT_FALSE(plan_of(qwen.sources(), {{"model", "flux"}}).flux);

  // The checkpoint: the prompt chooses when automatic; the requested one resolves to what is installed.
  EXPECT_EQ(plan_of(qwen.sources(), json::object(), "an anime girl").checkpoint, "animagine-xl-4.0.safetensors");
  EXPECT_EQ(plan_of(qwen.sources(), {{"checkpoint", "gone.safetensors"}}).checkpoint, "animagine-xl-4.0.safetensors");
  PlanInstall none;
  EXPECT_EQ(plan_of(none.sources(), {{"checkpoint", "mine.ckpt"}}).checkpoint, "mine.ckpt");
  EXPECT_EQ(plan_of(none.sources(), {{"model", "sdxl_general"}}).checkpoint,
            "Juggernaut-XL_v9_RunDiffusionPhoto_v2.safetensors");

  // The refiner runs on its own for a large enough SDXL render with enough steps.
  EXPECT_TRUE(plan_of(qwen.sources(), {{"model", "sdxl_photo"}}, "a photo of a lake").sdxl_refiner_enabled);
  EXPECT_EQ(plan_of(qwen.sources(), json::object(), "a photo of a lake").upscale_model, "RealESRGAN_x4plus.pth");
}

TEST(ImagePlan, CheckpointForAMode) {
  const json settings{{"comfyui_image_checkpoint", "mine.safetensors"}};
  struct Case {
    const char* mode;
    json settings;
    const char* prompt;
    bool automatic;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"sdxl_auto", json::object(), "an anime girl", true, "animagine-xl-4.0.safetensors"},
           {"sdxl_auto", json::object(), "an anime girl", false, "RealVisXL_V5.0_fp16.safetensors"},
           {"sdxl_auto", json::object(), "a dramatic film still", true, "epicrealismXL_vxviLastfameRealism.safetensors"},
           {"sdxl_general", json::object(), "a photo of a keyboard", true, "RealVisXL_V5.0_fp16.safetensors"},
           {"sdxl_general", json::object(), "a quiet lake", true, "Juggernaut-XL_v9_RunDiffusionPhoto_v2.safetensors"},
           {"sdxl_manual", settings, "an anime girl", true, "mine.safetensors"},
           {"sdxl_manual", {{"comfyui_image_checkpoint", ""}}, "a lake", true, "RealVisXL_V5.0_fp16.safetensors"},
           {"flux", json::object(), "a lake", false, "RealVisXL_V5.0_fp16.safetensors"}})
    EXPECT_EQ(choose_checkpoint_for_mode(c.mode, c.settings, c.prompt, c.automatic), c.want)
        << c.mode << " / " << c.prompt;
}

TEST(ImagePlan, QwenFasterWeightsByTier) {
  PlanInstall qwen;
  qwen.qwen_set()
      .add("loras", "Qwen-Image-2512-Lightning-8steps-V1.0-bf16.safetensors")
      .add("loras", "Qwen-Image-2512-Lightning-4steps-V1.0-bf16.safetensors")
      .add("diffusion_models", "qwen_image_2512_fp8_e4m3fn_scaled_comfyui_4steps_v1.0.safetensors");
  const MediaWorkflowRegistry registry = builtin_media_workflow_registry();
  const ImagePlan max = plan_of(qwen.sources({}, registry), {{"model", "qwen_image"}, {"tier", "max"}});
  EXPECT_EQ(max.lora, "Qwen-Image-2512-Lightning-8steps-V1.0-bf16.safetensors");
  EXPECT_EQ(max.workflow_profile, "qwen-image-2512-lightning-8step");
  EXPECT_DOUBLE_EQ(max.shift, 3.0);
  EXPECT_EQ(max.native.steps, 8u);
  const ImagePlan draft = plan_of(qwen.sources({}, registry), {{"model", "qwen_image"}, {"tier", "draft"}});
  EXPECT_EQ(draft.diffusion_model_override, "qwen_image_2512_fp8_e4m3fn_scaled_comfyui_4steps_v1.0.safetensors");
  EXPECT_FALSE(draft.lora);
  EXPECT_EQ(draft.workflow_profile, "qwen-image-2512-lightning-4step");
  EXPECT_EQ(draft.native.steps, 4u);
  EXPECT_DOUBLE_EQ(draft.native.cfg, 1.0);
  // A Lightning profile gets no MagCache even when the node is installed.
  put_file(qwen.root / "custom_nodes" / "ComfyUI-MagCache" / "__init__.py");
  EXPECT_FALSE(plan_of(qwen.sources({}, registry), {{"model", "qwen_image"}, {"tier", "draft"}}).magcache_enabled);
}

TEST(ImagePlan, LimitsAndClamps) {
  PlanInstall flux;
  flux.add("diffusion_models", "flux1-dev-fp8.safetensors")
      .add("text_encoders", "clip_l.safetensors")
      .add("text_encoders", "t5xxl_fp16.safetensors")
      .add("vae", "ae.safetensors");
  struct Case {
    const char* name;
    json request;
    uint32_t steps;
    double cfg;
  };
  for (const Case& c : std::vector<Case>{{"flux steps 100 clamp to 80", {{"model", "flux"}, {"steps", 100}}, 80, 5.5},
                                         {"flux steps 2 rise to 28", {{"model", "flux"}, {"steps", 2}, {"cfg", 1}}, 28, 2.5},
                                         {"checkpoint steps 2 rise to 4", {{"steps", 2}}, 4, 6.5},
                                         {"cfg 40 clamps to 20", {{"cfg", 40}}, 36, 20.0}}) {
    const ImagePlan p = plan_of(flux.sources(), c.request);
    EXPECT_EQ(p.native.steps, c.steps) << c.name;
    EXPECT_DOUBLE_EQ(p.native.cfg, c.cfg) << c.name;
  }
  EXPECT_TRUE(plan_of(flux.sources(), {{"model", "flux"}}).flux);
  const ImagePlan p = plan_of(flux.sources(), {{"magcache_k", 9}, {"reference_strength", 1.0}, {"seed", " 77 "}});
  EXPECT_EQ(p.magcache_k, 6u);
  EXPECT_DOUBLE_EQ(p.denoise_strength, 0.85);
  EXPECT_EQ(p.native.seed, 77);
  EXPECT_FALSE(plan_of(flux.sources(), {{"seed", -2}}).native.seed);
  EXPECT_EQ(plan_of(flux.sources(), {{"seed", -1}}).native.seed, -1);
  EXPECT_FALSE(plan_of(flux.sources(), {{"seed", "7a"}}).native.seed);
}

TEST(ImagePlan, NativeAspectSnapping) {
  PlanInstall qwen;
  qwen.qwen_set();
  MediaWorkflowRegistry registry;
  MediaWorkflowProfile square;
  square.id = "square";
  square.kind = "image";
  square.engine = "qwen_image";
  square.mode = "text2image";
  square.snap_native_aspect = true;
  square.official_resolutions = {{"1:1", 1328, 1328}, {"16:9", 1664, 928}};
  registry.pipelines.push_back(square);
  const ImagePlan snapped = plan_of(qwen.sources({}, registry), {{"model", "qwen_image"}, {"width", 1280}, {"height", 1280}});
  EXPECT_EQ(std::pair(snapped.native.width, snapped.native.height), std::pair(1344u, 1344u));
  EXPECT_TRUE(snapped.native_resolution_snapped);
  EXPECT_EQ(snapped.workflow_profile, "square");
  const ImagePlan kept = plan_of(qwen.sources({}, registry), {{"model", "qwen_image"}, {"width", 2048}, {"height", 512}});
  EXPECT_EQ(std::pair(kept.native.width, kept.native.height), std::pair(2048u, 512u));
  EXPECT_FALSE(kept.native_resolution_snapped);
}

TEST(ImagePlan, SizeHelpers) {
  EXPECT_EQ(round_scaled_dimension(1.0, 40), 64u);
  EXPECT_EQ(round_scaled_dimension(1.0, 1328), 1344u);
  EXPECT_EQ(round_scaled_dimension(2.0, 1500), 2048u);
  EXPECT_EQ(round_scaled_dimension(-1.0, 500), 64u);
  EXPECT_EQ(fit_long_edge(960, 1344, 1280), std::pair(928u, 1280u));
  EXPECT_EQ(fit_long_edge(0, 1344, 100), std::pair(0u, 1344u));
  EXPECT_EQ(fit_long_edge(100, 100, 50), std::pair(320u, 320u));
  EXPECT_EQ(parse_image_resolution(" 1280 x 720 "), std::pair(1280u, 720u));
  EXPECT_FALSE(parse_image_resolution("1280X720"));
  EXPECT_FALSE(parse_image_resolution("1280x"));
  // Only the first present strength key counts; the result stays within 0.05..1.0.
  EXPECT_DOUBLE_EQ(resolve_native_reference_strength({{"denoise", "x"}, {"strength", 0.9}}, 0.45), 0.45);
  EXPECT_DOUBLE_EQ(resolve_native_reference_strength({{"strength", 2}}, 0.45), 1.0);
  EXPECT_DOUBLE_EQ(resolve_native_reference_strength({{"reference_strength", 0.01}}, 0.45), 0.05);
  EXPECT_DOUBLE_EQ(resolve_native_reference_strength(json::object(), 0.55), 0.55);
  EXPECT_EQ(normalize_sdxl_model_mode("sdxl_epic"), "sdxl_general");
  EXPECT_EQ(normalize_sdxl_model_mode("sdxl_anime"), "sdxl_anime");
  EXPECT_EQ(normalize_sdxl_model_mode("qwen_image"), "stable_diffusion");
}

// The first of the reading's prompt keys that is present decides, even when it holds no words.
TEST(PromptTests, ThePicturesWordsComeFromTheFirstPresentPromptKey) {
  const struct {
    json reading;
    const char* want;
  } cases[] = {
      {{{"prompt", "  a cat  "}, {"prompt_en", "a dog"}}, "a dog"},
      {{{"generation_prompt", "a fox"}, {"media_prompt_en", " a red fox "}}, "a red fox"},
      {{{"media_prompt_en", 5}, {"prompt", "a cat"}}, "the words said"},
      {{{"media_prompt_en", "   "}, {"prompt", "a cat"}}, "the words said"},
      {{{"other", "a cat"}}, "the words said"},
      {json::array({"a cat"}), "the words said"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_media_prompt_text(&c.reading, "  the words said "), c.want) << c.reading;
  EXPECT_EQ(pick_media_prompt_text(nullptr, "the words said"), "the words said");
}

TEST(PromptTests, WordsMatchWhole) {
  struct Case {
    const char* prompt;
    bool (*test)(std::string_view);
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"a hero-image for our launch", is_pitch_visual_prompt, true},
           {"superhero imagery", [](std::string_view l) { return prompt_contains_any_term(l, {"hero image"}); }, false},
           {"a clean ui", wants_text_in_image, true},
           {"build a guitar", wants_text_in_image, false},
           {"no text please, a label", wants_text_in_image, false},
           {"a textless sign", wants_text_in_image, false},
           {"portrait of an empty room, no people", is_portrait_prompt, false},
           {"a man walking in the park", is_outdoor_person_prompt, true},
           {"a man walking in the park", is_seated_pose_prompt, false},
           {"a phone, a laptop and two server boxes", is_device_kit_prompt, true},
           {"a phone next to a laptop", is_device_kit_prompt, false},
           {"one smartphone on a table", is_single_phone_prompt, true},
           {"a phone and a tablet", is_single_phone_prompt, false},
           {"a \xE2\x80\x9Equoted\xE2\x80\x9C sign", [](std::string_view l) { return prompt_contains_any_term(l, {"\""}); }, true},
           {"a website hero section that says \"Hi\"", is_design_layout_prompt, true},
           {"a website hero section, no text", is_design_layout_prompt, false}})
    EXPECT_EQ(c.test(text::ascii_lower(c.prompt)), c.want) << c.prompt;
}

TEST(PromptRules, ProductShotRewriting) {
  const std::string studio = apply_product_shot_prompt_rules("a smartphone with a gold glow", "stable_diffusion", false);
  EXPECT_TRUE(studio.starts_with("commercial studio product photograph of exactly one complete modern smartphone, "
                                 "upright vertical long-edge-up orientation"))
      << studio;
  EXPECT_NE(studio.find("one subtle warm amber glow on the otherwise blank display"), std::string::npos);

  const std::string blank =
      apply_product_shot_prompt_rules("a smartphone with a blank display, no logos, studio", "qwen_image", false);
  EXPECT_EQ(blank.substr(0, blank.find(". ")), "a smartphone with a blank display, studio");
  EXPECT_NE(blank.find("the powered-off display consists solely"), std::string::npos);
  const std::string kept =
      apply_product_shot_prompt_rules("a smartphone with a blank display, no logos", "stable_diffusion", false);
  EXPECT_TRUE(kept.starts_with("a smartphone with a blank display, no logos. ")) << kept;

  const std::string walker = apply_product_shot_prompt_rules("a man walking in the park", "flux", true);
  for (std::string_view clause :
       {"realistic documentary environmental photograph", "the entire frame contains exactly one human being",
        "standing or walking naturally on a tree-lined path", "freeze the key action clearly",
        "preserve the main subject silhouette", "high structural accuracy, polished design, clean composition"})
    EXPECT_NE(walker.find(clause), std::string::npos) << clause;
  EXPECT_TRUE(walker.starts_with("a man walking in the park. freeze the key action clearly")) << walker;

  EXPECT_EQ(apply_product_shot_prompt_rules("  a quiet lake.  ", "sdxl", false), "a quiet lake.");
  const std::string kit = apply_product_shot_prompt_rules("a phone, a laptop and a server for our launch", "sdxl", false);
  EXPECT_TRUE(kit.starts_with(build_device_kit_scene_prompt("launch")));
  EXPECT_TRUE(build_device_kit_scene_prompt("gold").ends_with(", subtle gold accent light"));
  EXPECT_FALSE(build_device_kit_scene_prompt("blue").ends_with("light"));
}

TEST(NegativePrompt, RisksThePromptShows) {
  const std::string lake = build_image_negative_prompt(false, std::nullopt, std::nullopt, "a calm landscape");
  EXPECT_TRUE(lake.starts_with("blurry, soft focus, low detail"));
  EXPECT_TRUE(lake.ends_with("alien machinery, tangled cable monster"));
  EXPECT_NE(lake.find("signature, warped geometry, crooked edges"), std::string::npos);
  EXPECT_EQ(build_image_negative_prompt(false, std::nullopt, std::nullopt, "a robot in a lab").find("humanoid robot"),
            std::string::npos);
  // A blank user text counts as absent: the stored one is used on the checkpoint graph, never on Qwen's.
  const std::string stored = build_image_negative_prompt(false, "   ", "stored words", "a calm lake");
  EXPECT_TRUE(stored.starts_with("stored words, warped geometry"));
  const std::string qwen = build_image_negative_prompt(true, "   ", "stored words", "a calm lake");
  EXPECT_TRUE(qwen.starts_with("low resolution, low quality")) << qwen;
  EXPECT_EQ(build_image_negative_prompt(true, "mine", "stored", "a product photo of a charger"),
            "mine, toy-like finish, warped label plate, fake hardware body");
  const std::string anime = build_image_negative_prompt(false, "u", std::nullopt, "anime girl, line art");
  EXPECT_EQ(anime.find("monochrome, black and white"), std::string::npos);
  EXPECT_NE(build_image_negative_prompt(false, "u", std::nullopt, "anime girl").find("monochrome, black and white"),
            std::string::npos);
  const std::string phone = build_image_negative_prompt(false, std::nullopt, std::nullopt, "one smartphone on a table");
  EXPECT_TRUE(phone.starts_with("text, logo, watermark, duplicate")) << phone;
  EXPECT_TRUE(phone.ends_with("cropped handset, blurry, distorted"));
}

}  // namespace
}  // namespace sivo::media
