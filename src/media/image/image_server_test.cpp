// The node-graph image server's side of the image lanes: the graphs each builder assembles, the
// model file sets found in an install, the install folder chosen, the base addresses taken, and
// the output file found from a history entry.
#include "media/image/image_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/env.h"
#include "core/http_client.h"
#include "core/testing/installed.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "media/image/design_text_kit.h"
#include "media/image/finishing_passes.h"
#include "media/image/image_server_files.h"
#include "media/image/image_server_job.h"
#include "media/image/media_state.h"
#include "media/image/prompt_tests.h"
#include "media/image/reference_sheet.h"
#include "media/image/workflow_graphs.h"
#include "media/image/workflow_registry.h"
#include "media/ops/inpaint.h"
#include "server/app_state.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

constexpr uint64_t kClock = 0x1234'5678'9ABC'DEF0ULL;
const WorkflowClock kFixedClock = [] { return kClock; };

ImagePlan graph_plan(uint32_t w = 1024, uint32_t h = 1024) {
  ImagePlan p;
  p.native.width = w;
  p.native.height = h;
  p.native.steps = 30;
  p.native.cfg = 7.0;
  p.native.sampler = "euler";
  p.native.scheduler = "simple";
  p.native.seed = 42;
  p.output_prefix = "sivo_img";
  p.negative_prompt = "blurry";
  p.upscale_model = "4x-UltraSharp.pth";
  p.checkpoint = "RealVisXL_V5.0_fp16.safetensors";
  return p;
}
const QwenImageFiles kQwen{"qwen_image_2512_bf16.safetensors", "qwen_2.5_vl_7b_fp8_scaled.safetensors",
                           "qwen_image_vae.safetensors"};
const FluxFiles kFlux{"flux1-dev-fp8.safetensors", "clip_l.safetensors", "t5xxl_fp16.safetensors",
                      "flux_ae.safetensors"};

const json& nodes_of(const WorkflowGraph& g) { return g.workflow.at("prompt"); }
json link(const char* id, int out) { return json::array({id, out}); }
std::set<std::string> ids_of(const WorkflowGraph& g) {
  std::set<std::string> out;
  for (const auto& [id, node] : nodes_of(g).items()) out.insert(id);
  return out;
}
// Every link names a node of the graph, the one thing the server refuses before it runs anything.
void expect_links_resolve(const WorkflowGraph& g) {
  const json& nodes = nodes_of(g);
  for (const auto& [id, node] : nodes.items())
    for (const auto& [name, value] : node.at("inputs").items())
      if (value.is_array()) {
        EXPECT_TRUE(nodes.contains(value.at(0).get<std::string>())) << id << "." << name;
      }
  EXPECT_EQ(nodes.at(g.save_node).at("class_type"), "SaveImage");
}

TEST(WorkflowGraphs, SeedAndFilePrefix) {
  EXPECT_EQ(resolve_workflow_seed(42, kFixedClock), 42u);
  EXPECT_EQ(resolve_workflow_seed(-1, kFixedClock), kClock ^ 0x5DEECE66DULL);
  EXPECT_EQ(resolve_workflow_seed(std::nullopt, kFixedClock), kClock ^ 0x5DEECE66DULL);
  const std::string hex = fmt::format("{:016x}", kClock ^ 0x5DEECE66DULL);
  struct Case {
    std::string prefix, expected;
  } cases[] = {{"  /renders/shot/ ", "renders/shot_" + hex},  // inner separators stay
               {"", "sivo_image_" + hex},
               {"///", "sivo_image_" + hex},
               {"a\\b", "a\\b_" + hex},
               {"sivo_img", "sivo_img_" + hex}};
  for (const Case& c : cases)
    EXPECT_EQ(workflow_filename_prefix(c.prefix, kFixedClock), c.expected) << c.prefix;
  EXPECT_EQ(weight_dtype_for_model_file("model_FP8_x.safetensors"), "fp8_e4m3fn");
  EXPECT_EQ(weight_dtype_for_model_file("qwen_image_2512_bf16.safetensors"), "default");
}

TEST(WorkflowGraphs, QwenImageModelChainClampsAndUpscale) {
  struct Case {
    bool lora, magcache;
    std::string aura_model;
  } chains[] = {{false, false, "1"}, {true, false, "16"}, {false, true, "17"}, {true, true, "17"}};
  for (const Case& c : chains) {
    ImagePlan p = graph_plan();
    if (c.lora) p.lora = "Qwen-Image-Lightning-4steps-V1.0.safetensors";
    p.magcache_enabled = c.magcache;
    auto g = build_qwen_image_workflow("a fox", p, kQwen, kFixedClock);
    ASSERT_TRUE(g);
    expect_links_resolve(*g);
    const json& n = nodes_of(*g);
    EXPECT_EQ(n["7"]["inputs"]["model"], link(c.aura_model.c_str(), 0)) << c.lora << c.magcache;
    EXPECT_EQ(n.contains("16"), c.lora);
    EXPECT_EQ(n.contains("17"), c.magcache);
    if (c.lora && c.magcache) {
      EXPECT_EQ(n["17"]["inputs"]["model"], link("16", 0));
    }
    EXPECT_EQ(n["1"]["inputs"]["weight_dtype"], "default");
    EXPECT_EQ(n["8"]["inputs"]["seed"], 42u);
    EXPECT_EQ(n["14"]["inputs"]["images"], link("9", 0));
  }
  struct Clamp {
    uint32_t steps;
    double cfg;
    uint32_t steps_sent;
    double cfg_sent;
  } clamps[] = {{0, 0.5, 4, 1.0}, {4, 1.0, 4, 1.0}, {61, 9.0, 60, 6.0}, {20, 3.5, 20, 3.5}};
  for (const Clamp& c : clamps) {
    ImagePlan p = graph_plan();
    p.native.steps = c.steps;
    p.native.cfg = c.cfg;
    auto g = build_qwen_image_workflow("x", p, kQwen, kFixedClock);
    ASSERT_TRUE(g);
    EXPECT_EQ(nodes_of(*g)["8"]["inputs"]["steps"], c.steps_sent);
    EXPECT_DOUBLE_EQ(nodes_of(*g)["8"]["inputs"]["cfg"].get<double>(), c.cfg_sent);
  }
  struct Up {
    uint32_t w, h, uw, uh;
  } ups[] = {{1024, 1536, 2048, 3072}, {400, 300, 1024, 1024}, {3000, 2500, 4096, 4096}};
  for (const Up& u : ups) {
    ImagePlan p = graph_plan(u.w, u.h);
    p.upscale_enabled = true;
    p.diffusion_model_override = "override_FP8.safetensors";
    auto g = build_qwen_image_workflow("x", p, kQwen, kFixedClock);
    ASSERT_TRUE(g);
    expect_links_resolve(*g);
    const json& n = nodes_of(*g);
    EXPECT_EQ(n["13"]["inputs"]["width"], u.uw);
    EXPECT_EQ(n["13"]["inputs"]["height"], u.uh);
    EXPECT_EQ(n["14"]["inputs"]["images"], link("13", 0));
    EXPECT_EQ(n["1"]["inputs"]["unet_name"], "override_FP8.safetensors");
    EXPECT_EQ(n["1"]["inputs"]["weight_dtype"], "fp8_e4m3fn");
  }
  auto missing = build_qwen_image_workflow("x", graph_plan(), std::nullopt, kFixedClock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Qwen Image 2512 model files are not installed");
}

TEST(WorkflowGraphs, QwenImageEditTakesTheUploadedReference) {
  struct Case {
    uint32_t w, h;
    double denoise, megapixels, denoise_sent;
  } cases[] = {{512, 512, 0.9, 1.0, 0.85}, {2048, 2048, 0.1, 2.3, 0.15}, {1328, 1328, 0.5, 1.763584, 0.5}};
  for (const Case& c : cases) {
    ImagePlan p = graph_plan(c.w, c.h);
    p.denoise_strength = c.denoise;
    p.upscale_enabled = true;
    auto g = build_qwen_image_edit_workflow("make it blue", "up_ref.png", p, kQwen, kFixedClock);
    ASSERT_TRUE(g);
    expect_links_resolve(*g);
    EXPECT_EQ(g->save_node, "16");
    const json& n = nodes_of(*g);
    EXPECT_EQ(n["4"]["inputs"]["image"], "up_ref.png");
    EXPECT_NEAR(n["5"]["inputs"]["megapixels"].get<double>(), c.megapixels, 1e-9);
    EXPECT_DOUBLE_EQ(n["11"]["inputs"]["denoise"].get<double>(), c.denoise_sent);
    EXPECT_EQ(n["6"]["inputs"]["prompt"], "make it blue");
    EXPECT_EQ(n["7"]["inputs"]["prompt"], "blurry");
    EXPECT_EQ(n["16"]["inputs"]["images"], link("15", 0));
  }
  ImagePlan p = graph_plan();
  p.lora = "edit-lora.safetensors";
  auto g = build_qwen_image_edit_workflow("x", "r.png", p, kQwen, kFixedClock);
  ASSERT_TRUE(g);
  EXPECT_EQ(nodes_of(*g)["9"]["inputs"]["model"], link("17", 0));
  EXPECT_EQ(nodes_of(*g)["16"]["inputs"]["images"], link("12", 0));
  EXPECT_EQ(build_qwen_image_edit_workflow("x", "r.png", p, std::nullopt, kFixedClock).error().message,
            "Qwen Image Edit model files are not installed");
}

TEST(WorkflowGraphs, CheckpointStagesFollowThePlan) {
  struct Case {
    const char* name;
    uint32_t w, h;
    bool hires, reference, refiner, freeu;
    std::set<std::string> ids;
    uint32_t first_w, first_h;
    std::string decoded_from;
  } cases[] = {
      {"square hires",
       1024,
       1024,
       true,
       false,
       false,
       false,
       {"1", "2", "3", "4", "7", "10", "14"},
       1024,
       1024,
       "7"},
      {"wide hires",
       1536,
       1024,
       true,
       false,
       false,
       false,
       {"1", "2", "3", "4", "7", "8", "9", "10", "14"},
       1024,
       1024,
       "9"},
      {"wide",
       1536,
       1024,
       false,
       false,
       false,
       false,
       {"1", "2", "3", "4", "7", "10", "14"},
       1536,
       1024,
       "7"},
      {"reference hires",
       2048,
       2048,
       true,
       true,
       false,
       false,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "14"},
       1024,
       1024,
       "9"},
      {"refiner after pass",
       1536,
       1024,
       true,
       false,
       true,
       true,
       {"1", "2", "3", "20", "4", "7", "8", "9", "30", "31", "32", "33", "10", "14"},
       1024,
       1024,
       "33"},
  };
  for (const Case& c : cases) {
    ImagePlan p = graph_plan(c.w, c.h);
    p.hires_enabled = c.hires;
    p.sdxl_refiner_enabled = c.refiner;
    p.freeu_enabled = c.freeu;
    p.denoise_strength = 0.55;
    const std::optional<std::string> ref =
        c.reference ? std::optional<std::string>("up_r.png") : std::nullopt;
    const WorkflowGraph g = build_checkpoint_workflow("a chair", p, ref, kFixedClock);
    expect_links_resolve(g);
    EXPECT_EQ(ids_of(g), c.ids) << c.name;
    const json& n = nodes_of(g);
    const json& first = c.reference ? n["5"]["inputs"] : n["4"]["inputs"];
    EXPECT_EQ(first["width"], c.first_w) << c.name;
    EXPECT_EQ(first["height"], c.first_h) << c.name;
    EXPECT_EQ(n["10"]["inputs"]["samples"], link(c.decoded_from.c_str(), 0)) << c.name;
    EXPECT_EQ(n["10"]["inputs"]["vae"], link("1", 2));
    EXPECT_DOUBLE_EQ(n["7"]["inputs"]["denoise"].get<double>(), c.reference ? 0.55 : 1.0) << c.name;
    if (n.contains("9")) {
      EXPECT_EQ(n["9"]["inputs"]["seed"], 43u);
      EXPECT_DOUBLE_EQ(n["9"]["inputs"]["denoise"].get<double>(), 0.42);
    }
    if (c.freeu) {
      EXPECT_EQ(n["7"]["inputs"]["model"], link("20", 0));
    }
    if (c.refiner) {
      EXPECT_EQ(n["33"]["inputs"]["latent_image"], link("9", 0));
      EXPECT_EQ(n["33"]["inputs"]["model"], link("30", 0));
      EXPECT_EQ(n["33"]["inputs"]["seed"], 44u);
    }
  }
  struct Refiner {
    uint32_t steps;
    double cfg;
    uint32_t steps_sent;
    double cfg_sent;
  } refiners[] = {{30, 7.0, 10, 6.0}, {12, 3.5, 6, 3.0}};
  for (const Refiner& r : refiners) {
    ImagePlan p = graph_plan();
    p.sdxl_refiner_enabled = true;
    p.native.steps = r.steps;
    p.native.cfg = r.cfg;
    const json n = nodes_of(build_checkpoint_workflow("x", p, std::nullopt, kFixedClock));
    EXPECT_EQ(n["33"]["inputs"]["steps"], r.steps_sent);
    EXPECT_DOUBLE_EQ(n["33"]["inputs"]["cfg"].get<double>(), r.cfg_sent);
    EXPECT_EQ(n["33"]["inputs"]["latent_image"], link("7", 0));
  }
}

TEST(WorkflowGraphs, FluxClampsAndNeedsItsFiles) {
  struct Case {
    uint32_t steps;
    double cfg;
    uint32_t steps_sent;
    double guidance;
  } cases[] = {{10, 1.0, 18, 2.5}, {50, 7.5, 40, 6.0}, {28, 3.5, 28, 3.5}};
  for (const Case& c : cases) {
    ImagePlan p = graph_plan();
    p.native.steps = c.steps;
    p.native.cfg = c.cfg;
    auto g = build_flux_workflow("a logo", p, kFlux, kFixedClock);
    ASSERT_TRUE(g);
    expect_links_resolve(*g);
    const json& n = nodes_of(*g);
    EXPECT_EQ(n["7"]["inputs"]["steps"], c.steps_sent);
    EXPECT_DOUBLE_EQ(n["6"]["inputs"]["guidance"].get<double>(), c.guidance);
    EXPECT_EQ(n["7"]["inputs"]["negative"], link("4", 0));
    EXPECT_EQ(n["2"]["inputs"]["clip_name2"], "t5xxl_fp16.safetensors");
  }
  EXPECT_EQ(build_flux_workflow("x", graph_plan(), std::nullopt, kFixedClock).error().message,
            "Flux model files are not installed");
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void touch(const fs::path& file, size_t bytes = 1) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << std::string(bytes, 'w');
}

TEST(ImageServerFiles, SetsCheckpointsAndUpscalersFromTheInstall) {
  TempDir dir;
  const fs::path install = dir.path() / "ComfyUI";
  const fs::path m = install / "models";
  touch(m / "diffusion_models" / "qwen_image_distill_full_fp8_e4m3fn.safetensors");
  touch(m / "text_encoders" / "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  EXPECT_FALSE(resolve_qwen_image_files_any(install));  // no VAE yet
  touch(m / "vae" / "qwen_image_vae.safetensors");
  auto any = resolve_qwen_image_files_any(install);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->diffusion_model, "qwen_image_distill_full_fp8_e4m3fn.safetensors");
  EXPECT_FALSE(resolve_qwen_image_edit_files(install));
  EXPECT_FALSE(find_qwen_image_base_model(install));
  // An empty file is a download that never arrived.
  touch(m / "diffusion_models" / "qwen_image_2512_bf16.safetensors", 0);
  EXPECT_EQ(resolve_qwen_image_files_any(install)->diffusion_model,
            "qwen_image_distill_full_fp8_e4m3fn.safetensors");

  for (const char* f : {"flux1-schnell-fp8.safetensors", "flux1-dev-fp8.safetensors"})
    touch(m / "diffusion_models" / f);
  touch(m / "text_encoders" / "clip_l.safetensors");
  touch(m / "text_encoders" / "t5xxl_fp16.safetensors");
  EXPECT_FALSE(resolve_flux_files(install));
  touch(m / "vae" / "ae.safetensors");
  auto flux = resolve_flux_files(install);
  ASSERT_TRUE(flux);
  EXPECT_EQ(flux->diffusion_model, "flux1-dev-fp8.safetensors");
  EXPECT_EQ(flux->vae, "ae.safetensors");

  EXPECT_FALSE(resolve_installed_checkpoint(install, "x.safetensors"));
  for (const char* f :
       {"put_checkpoints_here", "model.safetensors.part", "MyModel.SafeTensors", "zeta.ckpt", "notes.txt"})
    touch(m / "checkpoints" / f);
  EXPECT_EQ(list_installed_checkpoints(install),
            (std::vector<std::string>{"MyModel.SafeTensors", "zeta.ckpt"}));
  EXPECT_EQ(resolve_installed_checkpoint(install, "zeta.ckpt"), "zeta.ckpt");
  EXPECT_EQ(resolve_installed_checkpoint(install, "gone.safetensors"), "MyModel.SafeTensors");
  touch(m / "checkpoints" / "animagine-xl-4.0.safetensors");
  EXPECT_EQ(resolve_installed_checkpoint(install, "gone.safetensors"), "animagine-xl-4.0.safetensors");
  // A name with a separator never counts as installed, whatever lies at that path.
  touch(dir.path() / "outside.safetensors");
  EXPECT_FALSE(image_server_model_installed(install, "checkpoints", "../../../outside.safetensors"));

  EXPECT_FALSE(resolve_upscale_model(install, "4x-UltraSharp.pth"));
  touch(m / "upscale_models" / "RealESRGAN_x2plus.pth");
  EXPECT_EQ(resolve_upscale_model(install, "4x-UltraSharp.pth"), "RealESRGAN_x2plus.pth");
  touch(m / "upscale_models" / "mine.pth");
  EXPECT_EQ(resolve_upscale_model(install, "mine.pth"), "mine.pth");
}

TEST(ImageServerFiles, TheBestStockedCandidateIsTheInstall) {
  TempDir dir;
  const fs::path home = dir.path() / "home", work = dir.path() / "work" / "inner";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  MapEnv env{{"HOME", home.string()}};
  EXPECT_EQ(find_image_server_dir(env),
            (std::vector<fs::path>{home / "ComfyUI", work / "ComfyUI", work.parent_path() / "ComfyUI"}));
  EXPECT_EQ(find_image_server_install_dir(env), home / "ComfyUI");  // none is a folder
  fs::create_directories(work.parent_path() / "ComfyUI" / "models" / "checkpoints");
  fs::create_directories(home / "ComfyUI");
  EXPECT_EQ(find_image_server_install_dir(env), work.parent_path() / "ComfyUI");
  fs::create_directories(home / "ComfyUI" / "models" / "checkpoints");
  EXPECT_EQ(find_image_server_install_dir(env), home / "ComfyUI");  // equal scores: the earlier
  touch(work / "ComfyUI" / "main.py");
  fs::create_directories(work / "ComfyUI" / "models" / "checkpoints");
  EXPECT_EQ(find_image_server_install_dir(env), work / "ComfyUI");
  fs::current_path(before);
}

TEST(ImageServer, OnlyLoopbackBasesAreTaken) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
  } cases[] = {{std::nullopt, "http://127.0.0.1:8189"},
               {" http://127.0.0.1:9000/ ", "http://127.0.0.1:9000"},
               {"http://localhost:9001//", "http://localhost:9001"},
               {"http://192.168.1.20:8189", "http://127.0.0.1:8189"},
               {"https://127.0.0.1:9000", "http://127.0.0.1:8189"},
               {"http://[::1]:9000", "http://127.0.0.1:8189"},
               {"", "http://127.0.0.1:8189"}};
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_QWEN_COMFYUI_HOST", *c.value);
    EXPECT_EQ(image_server_base_url(env), c.base) << c.value.value_or("(unset)");
  }
  MapEnv env{{"SIVO_COMFYUI_HOST", "http://127.0.0.1:18188"}};
  EXPECT_EQ(default_image_server_base_url(env), "http://127.0.0.1:18188");
  EXPECT_EQ(default_image_server_base_url(MapEnv{}), "http://127.0.0.1:8188");
}

TEST(ImageServer, HistoryOutputIsTheFirstFileOnDiskInsideTheFolder) {
  TempDir dir;
  const fs::path out = dir.path() / "outputs";
  touch(out / "b.png");
  touch(out / "sub" / "a.png");
  touch(dir.path() / "secret.png");
  auto entry = [](json outputs) { return json{{"outputs", std::move(outputs)}}; };
  struct Case {
    const char* name;
    json entry;
    bool images_only;
    std::optional<fs::path> found;
  } cases[] = {
      // Node ids are taken as texts: "14" before "9".
      {"text order",
       entry({{"9", {{"images", {{{"filename", "b.png"}}}}}},
              {"14", {{"images", {{{"filename", "a.png"}, {"subfolder", "sub"}}}}}}}),
       false, out / "sub" / "a.png"},
      {"missing file skipped",
       entry({{"1", {{"images", {{{"filename", "gone.png"}}, {{"filename", "b.png"}}}}}}}), false,
       out / "b.png"},
      {"videos after images", entry({{"1", {{"videos", {{{"filename", "b.png"}}}}}}}), false, out / "b.png"},
      {"images only", entry({{"1", {{"gifs", {{{"filename", "b.png"}}}}}}}), true, std::nullopt},
      {"name leaves the folder", entry({{"1", {{"images", {{{"filename", "../secret.png"}}}}}}}), false,
       std::nullopt},
      {"subfolder leaves the folder",
       entry({{"1", {{"images", {{{"filename", "secret.png"}, {"subfolder", ".."}}}}}}}), false,
       std::nullopt},
      {"absolute subfolder",
       entry({{"1", {{"images", {{{"filename", "secret.png"}, {"subfolder", dir.path().string()}}}}}}}),
       false, std::nullopt},
      {"no outputs", json{{"status", {{"status_str", "success"}}}}, false, std::nullopt},
      {"filename not a text", entry({{"1", {{"images", {{{"filename", 7}}}}}}}), false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_history_output_file(c.entry, {out}, c.images_only), c.found) << c.name;
}

// An upload the server refuses names its status line as the server sent it, code and phrase; an
// accepted one answers the name the server stored the image under, else the local file's name.
TEST(ImageServer, AnUploadAnswersTheStoredNameOrTheRefusedStatus) {
  TempDir dir;
  server::AppStateInit init;
  init.http_client = std::make_shared<HttpClient>();
  server::AppState state(std::move(init));
  state.env_overrides->set("XDG_DATA_HOME", (dir.path() / "share").string());
  const fs::path picture = media_outputs_dir(media_roots(state)) / "ref.png";
  touch(picture);
  struct Case {
    const char* name;
    std::string reply;
    std::string answer;
  } cases[] = {
      {"stored under its own name",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
       "Connection: close\r\n\r\n{\"name\":\"ref (1).png\"}",
       "ref (1).png"},
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", "ref.png"},
      {"refused", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "Failed to upload image to ComfyUI: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    std::string target;
    sivo::testing::StubHttpServer server(
        [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          target = req.target;
          conn.send(c.reply);
        });
    const auto uploaded = sivo::testing::run_awaitable(upload_image_to_image_server(
        state, "http://127.0.0.1:" + std::to_string(server.port()), picture.string(), kOwnerAccountId));
    EXPECT_EQ(uploaded ? *uploaded : uploaded.error().message, c.answer) << c.name;
    EXPECT_EQ(target, "/upload/image") << c.name;
  }
}

TEST(ImageServerPlan, FamilyDefaultsAndTheCheckpointName) {
  TempDir dir;
  const fs::path install = dir.path() / "ComfyUI";
  touch(install / "models" / "checkpoints" / "zeta.safetensors");
  for (const char* f : {"diffusion_models/qwen_image_2512_fp8_e4m3fn.safetensors",
                        "text_encoders/qwen_2.5_vl_7b_fp8_scaled.safetensors", "vae/qwen_image_vae.safetensors"})
    touch(install / "models" / f);
  const ImagePlanSources sources{json::object(), false, install, {}};
  const json qwen_body{{"model", "qwen_image"}};
  auto q = checked_image_server_plan(resolve_comfyui_image_settings(sources, qwen_body, "a fox", "sivo_img"), qwen_body);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->qwen_image);
  EXPECT_EQ(q->native.steps, 50u);
  EXPECT_DOUBLE_EQ(q->native.cfg, 4.0);
  EXPECT_EQ(q->native.scheduler, "simple");
  EXPECT_EQ(q->diffusion_model_override, "qwen_image_2512_fp8_e4m3fn.safetensors");
  EXPECT_FALSE(q->upscale_enabled);

  const json body{
      {"checkpoint", "nothere.safetensors"}, {"steps", 12}, {"scheduler", "normal"}, {"upscale", true}};
  auto c = checked_image_server_plan(resolve_comfyui_image_settings(sources, body, "a fox", "p"), body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->checkpoint, "zeta.safetensors");  // the wanted one is not there
  EXPECT_EQ(c->native.steps, 12u);
  EXPECT_EQ(c->native.scheduler, "normal");
  EXPECT_FALSE(c->upscale_enabled);  // no upscaler installed

  for (const char* path : {"../x.safetensors", "/etc/passwd", "a\\b.ckpt"}) {
    const json bad{{"checkpoint", path}};
    auto refused = checked_image_server_plan(resolve_comfyui_image_settings(sources, bad, "a fox", "p"), bad);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message,
              "checkpoint must be an installed checkpoint file name, not a filesystem path");
  }
}

std::vector<std::string> pipeline_ids(const MediaWorkflowRegistry& r) {
  std::vector<std::string> out;
  for (const auto& p : r.pipelines) out.push_back(p.id);
  return out;
}
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(WorkflowRegistry, CompiledInOrderAndOverridesFromDisk) {
  const MediaWorkflowRegistry builtin = builtin_media_workflow_registry();
  EXPECT_EQ(builtin.version, 1u);
  EXPECT_EQ(
      pipeline_ids(builtin),
      (std::vector<std::string>{"qwen-image-2512-lightning-8step", "qwen-image-edit-2511-lightning-8step",
                                "qwen-image-2512-lightning-4step", "qwen-image-edit-2511-lightning-4step",
                                "wan22-pro-i2v-compat", "wan22-pro-i2v-identity", "qwen-image-2512-distilled",
                                "wan22-pro-i2v-lightx2v", "wan22-pro-t2v-lightx2v", "wan22-pro-i2v-svi",
                                "qwen-image-2512-production", "qwen-image-edit-2511-production",
                                "wan22-pro-i2v-quality", "wan22-pro-t2v-quality", "flux-structure-production",
                                "wan22-5b-i2v-quality", "wan22-5b-t2v-quality", "ltx23-i2v", "ltx23-t2v"}));
  EXPECT_EQ(builtin.pipelines[0].official_resolutions.size(), 7u);
  EXPECT_EQ(builtin.pipelines[14].default_scheduler, "beta");

  TempDir dir;
  const fs::path none = dir.path() / "missing", folder = dir.path() / "server" / "workflows";
  EXPECT_EQ(pipeline_ids(load_media_workflow_registry_from({none})), pipeline_ids(builtin));
  write(folder / "media_registry.json", "{ not json");
  write(folder / "registry" / "zz.json",
        R"({"version": 7, "pipelines": [{"id": "flux-structure-production", "kind": "image", "engine": "flux",
            "mode": "text2image", "priority": 200}]})");
  write(
      folder / "registry" / "a.json",
      R"({"pipelines": [{"id": "x-lane", "kind": "image", "engine": "flux", "mode": "text2image", "priority": 1,
            "description": "from a"}, {"id": "blank", "kind": "image", "engine": "flux", "mode": "   "}]})");
  write(
      folder / "registry" / "b.JSON",
      R"({"pipelines": [{"id": "x-lane", "kind": "image", "engine": "flux", "mode": "text2image", "priority": 1,
            "description": "from b"}]})");
  write(folder / "registry" / "bad.json",
        R"({"pipelines": [{"id": "no-mode", "kind": "image", "engine": "flux"}]})");
  write(folder / "registry" / "notes.txt", R"({"pipelines": []})");
  fs::create_directories(folder / "registry" / "old.json");
  const MediaWorkflowRegistry loaded = load_media_workflow_registry_from({none, folder});
  EXPECT_EQ(loaded.version, 1u);
  ASSERT_EQ(loaded.pipelines.size(), 20u);
  const MediaWorkflowProfile& first = loaded.pipelines.front();
  EXPECT_EQ(first.id, "flux-structure-production");
  EXPECT_FALSE(first.default_steps);  // replaced whole, not member by member
  EXPECT_TRUE(first.official_resolutions.empty());
  EXPECT_EQ(loaded.pipelines.back().id, "x-lane");
  EXPECT_EQ(loaded.pipelines.back().description, "from b");

  const json answer = media_workflow_registry_json(loaded);
  EXPECT_EQ(answer["pipeline_count"], 20);
  EXPECT_EQ(answer["pipelines"][0].size(), 16u);
  EXPECT_TRUE(answer["pipelines"][0]["default_cfg"].is_null());

  struct Bad {
    const char* doc;
  } bad[] = {
      {R"({"pipelines": [{"id": 3, "kind": "image", "engine": "flux", "mode": "m"}]})"},
      {R"({"pipelines": [{"id": "a", "kind": "image", "engine": "flux", "mode": "m", "priority": "high"}]})"},
      {R"({"pipelines": {"id": "a"}})"},
      {R"({"pipelines": [{"id": "a", "kind": "i", "engine": "e", "mode": "m", "official_resolutions": [{"aspect": "1:1"}]}]})"},
      // Whole numbers past their 32-bit range are of the wrong type, not cut down to fit.
      {R"({"version": 4294967297, "pipelines": []})"},
      {R"({"pipelines": [{"id": "a", "kind": "image", "engine": "flux", "mode": "m", "priority": 2147483808}]})"},
      {R"({"pipelines": [{"id": "a", "kind": "image", "engine": "flux", "mode": "m", "priority": -2147483649}]})"},
      {R"({"pipelines": [{"id": "a", "kind": "image", "engine": "flux", "mode": "m", "default_steps": 4294967304}]})"},
      {R"({"pipelines": [{"id": "a", "kind": "i", "engine": "e", "mode": "m",
          "official_resolutions": [{"aspect": "1:1", "width": 4294968624, "height": 1328}]}]})"}};
  for (const Bad& b : bad) EXPECT_FALSE(read_media_workflow_document(json::parse(b.doc))) << b.doc;
}

TEST(ReferenceSheet, ReferencesAndTheSheetLayout) {
  const json body{{"reference_images", {"a.png", "  ", 7, "b.png"}},
                  {"init_images", "c.png"},
                  {"image_path", "d.png"},
                  {"source_image", ""},
                  {"seed_image", "e.png"}};
  EXPECT_EQ(collect_request_reference_images(body),
            (std::vector<std::string>{"a.png", "b.png", "c.png", "d.png", "e.png"}));
  EXPECT_TRUE(collect_request_reference_images(json::array({"x"})).empty());
  // Names are trimmed and kept once, and lists inside lists are walked.
  const json twice{{"reference_images", {" a.png ", {"b.png", {"c.png"}}}},
                   {"image_paths", "b.png"},
                   {"reference_image", "a.png"}};
  EXPECT_EQ(collect_request_reference_images(twice), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  const std::string cell =
      "scale=512:512:force_original_aspect_ratio=decrease,pad=512:512:(ow-iw)/2:(oh-ih)/2:white";
  EXPECT_EQ(contact_sheet_filter(2),
            "[0:v]" + cell + "[r0];[1:v]" + cell + "[r1];[r0][r1]hstack=inputs=2[out]");
  EXPECT_TRUE(contact_sheet_filter(3).ends_with(
      "[r0][r1][r2]xstack=inputs=3:layout=0_0|512_0|0_512:fill=white[out]"));
  EXPECT_TRUE(
      contact_sheet_filter(4).ends_with("xstack=inputs=4:layout=0_0|512_0|0_512|512_512:fill=white[out]"));

  json result{{"config", json::object()}};
  annotate_reference_images(result, {"a", "b", "c", "d", "e"}, std::string("sheet.png"));
  EXPECT_EQ(result["reference_images_count"], 5);
  EXPECT_EQ(result["config"]["multi_reference_contact_sheet"], true);
  EXPECT_EQ(result["config"]["effective_reference_image"], "sheet.png");
  json single{{"config", json::object()}};
  annotate_reference_images(single, {"a"}, std::string("a"));
  EXPECT_EQ(single["config"]["multi_reference_contact_sheet"], false);
}

TEST(FinishingPass, WhichPromptsAreSharpenedAndHow) {
  struct Case {
    const char* prompt;
    const char* tier;
    bool clarity;
    const char* profile;
  } cases[] = {
      {"a product shot of a charger", "quality", true, "product"},
      {"anime girl under cherry trees", "quality", true, "anime"},
      {"a close up of an old sailor", "quality", true, "portrait"},
      {"realistic harbour at dusk", "quality", true, "portrait"},
      {"a castle on a sea cliff", "quality", true, "general"},
      {"a quiet harbour", "quality", false, "general"},
      {"a quiet harbour", "draft", true, "general"},
      // Text wanted in the picture goes to the text fix, never to the clarity pass.
      {"a poster with the headline \"SALE\"", "draft", false, "general"},
      {"a phone ad, no text", "quality", true, "product"},
      {"an uninhabited island, no face", "quality", false, "general"},
      // Whole words only: "productive" is no product, "cel-shaded" is "cel shaded".
      {"a productive morning", "quality", false, "general"},
      {"a cel-shaded fox", "quality", true, "anime"},
  };
  for (const Case& c : cases) {
    const std::string lower = text::ascii_lower(c.prompt);
    EXPECT_EQ(wants_clarity_pass(lower, c.tier), c.clarity) << c.prompt << " / " << c.tier;
    EXPECT_EQ(clarity_profile_for_prompt(lower), c.profile) << c.prompt;
  }
  EXPECT_TRUE(wants_text_in_image("a sign that says \xE2\x80\x9Copen\xE2\x80\x9D"));
  EXPECT_FALSE(wants_text_in_image("a textless sign"));
}

TEST(FinishingPass, TheFileIsSharpenedInPlaceOrLeftAsItWas) {
  TempDir dir;
  RgbaImage picture{64, 48, std::vector<uint8_t>(64 * 48 * 4)};
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = (i % 4 == 3) ? 255 : (i * 37) % 251;
  const fs::path file = dir.path() / "x.png";
  const std::string before = *encode_png(picture);
  std::ofstream(file, std::ios::binary) << before;
  MapEnv env{{"PATH", "/usr/bin:/bin"}};
  SIVO_SKIP_UNLESS_INSTALLED(find_media_python(env)) << "no python3";
  const auto reason = clarify_image_file(file, "product", env);
  ASSERT_FALSE(reason) << *reason;
  const std::string after = read_bytes(file);
  EXPECT_NE(after, before);
  auto decoded = decode_rgba(after);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  EXPECT_FALSE(fs::exists(dir.path() / "x.clarity_png"));

  // An interpreter that cannot run the script leaves the file as it was and no copy behind.
  MapEnv broken{{"SIVO_MEDIA_PYTHON", "/bin/false"}};
  const auto refused = clarify_image_file(file, "general", broken);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("image clarity pass failed for '" + file.string() + "': ")) << *refused;
  EXPECT_EQ(read_bytes(file), after);
  EXPECT_FALSE(fs::exists(dir.path() / "x.clarity_png"));
  MapEnv missing{{"SIVO_MEDIA_PYTHON", "/nonexistent/python3"}};
  EXPECT_EQ(clarify_image_file(file, "general", missing),
            "Python image clarity pass is unavailable on this device runtime.");
  EXPECT_EQ(clarify_image_file(dir.path() / "gone.png", "general", env),
            "image output was not found at '" + (dir.path() / "gone.png").string() + "'");
}

// The server may report its output before it has finished writing it: the pass waits for the file
// to stop growing before it sharpens it. Here the file is empty until the first pause of the wait.
TEST(FinishingPass, AFileStillBeingWrittenIsSharpenedOnceItSettles) {
  TempDir dir;
  RgbaImage picture{64, 48, std::vector<uint8_t>(64 * 48 * 4)};
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = (i % 4 == 3) ? 255 : (i * 37) % 251;
  const std::string png = *encode_png(picture);
  const fs::path file = dir.path() / "late.png";
  std::ofstream(file, std::ios::binary).flush();
  MapEnv env{{"PATH", "/usr/bin:/bin"}};
  SIVO_SKIP_UNLESS_INSTALLED(find_media_python(env)) << "no python3";

  // The writer finishes during the wait's first pause; later pauses only move time on.
  class WriterClock final : public Clock {
   public:
    WriterClock(fs::path file, std::string bytes) : file_(std::move(file)), bytes_(std::move(bytes)) {}
    std::chrono::system_clock::time_point system_now() const override { return manual_.system_now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return manual_.steady_now(); }
    void sleep_for(Duration d) override {
      if (pauses_++ == 0) std::ofstream(file_, std::ios::binary) << bytes_;
      manual_.sleep_for(d);
    }
    int pauses() const { return pauses_; }

   private:
    fs::path file_;
    std::string bytes_;
    ManualClock manual_;
    int pauses_ = 0;
  } clock(file, png);

  const auto reason = settle_and_clarify_image_file(file, "general", env, clock);
  ASSERT_FALSE(reason) << *reason;
  EXPECT_GE(clock.pauses(), 3) << "two equal sizes after the write";
  EXPECT_NE(read_bytes(file), png) << "sharpened";
  EXPECT_TRUE(decode_rgba(read_bytes(file)));
}

TEST(TextFix, TheKitOfAPromptAndItsTitle) {
  struct Case {
    const char* prompt;
    std::optional<std::string> kind, title, button;
  } cases[] = {
      {"a landing page hero with the headline 'Ship faster today'", "landing", "Ship faster today",
       "Start free"},
      {"a landing page hero with the headline 'X'", "landing", "Design Automation for Creative Teams",
       "Start free"},
      {"a sign up form with an email field", "auth", "Create Account", "Create account"},
      {"a login screen", "auth", "Welcome Back", "Continue"},
      {"a poster with no text", std::nullopt, std::nullopt, std::nullopt},
      {"a presentation slide titled \"Q3 Results\"", "slide", "Q3 Results", "Paper"},
      {"an analytics dashboard screen", "dashboard", "Revenue Command Center", "Export report"},
      {"a poster of a mountain", "poster", "DivivArur", "Get Started"},
      {"a red fox in snow", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kit = build_design_text_kit(c.prompt);
    EXPECT_EQ(kit ? std::optional<std::string>(kit->kind) : std::nullopt, c.kind) << c.prompt;
    if (!kit) continue;
    EXPECT_EQ(kit->title, c.title) << c.prompt;
    EXPECT_EQ(kit->button, c.button) << c.prompt;
  }
  const auto sign_up = build_design_text_kit("a sign up form with an email field");
  EXPECT_EQ(sign_up->fields, (std::vector<std::string>{"Email address", "Password"}));
  EXPECT_FALSE(sign_up->secondary);
  const std::string long_title(65, 'x');
  EXPECT_EQ(extract_quoted_title("'" + long_title + "' and \"Fine title\""), "Fine title");
  EXPECT_FALSE(extract_quoted_title("\" a \" and 'b'"));
  EXPECT_EQ(append_prompt_clauses(" a page. ", {" keep it ", "", "sharp"}), "a page. keep it. sharp");
  EXPECT_EQ(append_prompt_clauses("a page", {"keep it"}), "a page. keep it");
  EXPECT_EQ(append_prompt_clauses("a page", {" "}), "a page");
}

TEST(TextFix, TheOverlayDrawsTheKitOnACopy) {
  TempDir dir;
  RgbaImage picture{320, 200, std::vector<uint8_t>(320 * 200 * 4, 90)};
  const fs::path file = dir.path() / "page.png";
  std::ofstream(file, std::ios::binary) << *encode_png(picture);
  const std::string before = read_bytes(file);
  MapEnv env{{"PATH", "/usr/bin:/bin"}};
  for (const char* prompt : {"a landing page with the headline 'Ship faster'", "a sign in form"}) {
    const auto kit = build_design_text_kit(prompt);
    ASSERT_TRUE(kit);
    fs::remove(dir.path() / "page_textfix.png");
    const auto failed = run_python_text_overlay(file, *kit, env);
    ASSERT_FALSE(failed) << *failed;
    auto drawn = decode_rgba(read_bytes(dir.path() / "page_textfix.png"));
    ASSERT_TRUE(drawn) << prompt;
    EXPECT_EQ(drawn->width, 320u);
    EXPECT_NE(drawn->pixels, decode_rgba(before)->pixels) << prompt;
  }
  EXPECT_EQ(read_bytes(file), before);  // the output itself is left as it was
  MapEnv missing{{"SIVO_MEDIA_PYTHON", "/nonexistent/python3"}};
  EXPECT_EQ(run_python_text_overlay(file, *build_design_text_kit("a login form"), missing),
            "Python text overlay is unavailable on this device runtime.");
}

// The registry looks first in the workflows folder of the checkout the program was built from (two
// levels above its own sources), and a document naming one of the format's members twice is
// skipped whole.
TEST(WorkflowRegistry, TheBuildCheckoutIsLookedInFirstAndARepeatedMemberIsUnreadable) {
  const std::vector<fs::path> candidates = media_workflow_folder_candidates(MapEnv{{"HOME", "/nonexistent"}});
  ASSERT_GE(candidates.size(), 3u);
  const fs::path app = fs::path(SIVO_SOURCE_DIR) / "src" / "app";
  EXPECT_EQ(candidates[0], app / "../../server/workflows");
  EXPECT_EQ(candidates[1], app / "../server/workflows");
  EXPECT_EQ(candidates.back(), fs::path("/nonexistent") / "sivora/server/workflows");

  TempDir dir;
  const fs::path folder = dir.path() / "server" / "workflows";
  write(folder / "registry" / "twice.json",
        R"({"pipelines": [{"id": "twice", "kind": "image", "kind": "video", "engine": "flux", "mode": "t2v"}]})");
  write(folder / "registry" / "other.json",
        R"({"pipelines": [{"id": "other", "kind": "image", "engine": "flux", "mode": "t2v", "note": 1, "note": 2}]})");
  write(folder / "registry" / "later.json",
        R"({"pipelines": [{"id": "later", "kind": "image", "engine": "flux", "mode": "t2v", "note": 1, "note": 2},
            {"id": "later", "id": "later-again", "kind": "image", "engine": "flux", "mode": "t2v"}]})");
  const MediaWorkflowRegistry loaded = load_media_workflow_registry_from({folder});
  const std::vector<std::string> ids = pipeline_ids(loaded);
  EXPECT_EQ(std::ranges::count(ids, "twice"), 0) << "a listed member given twice";
  EXPECT_EQ(std::ranges::count(ids, "later"), 0) << "a listed member given twice after an unlisted one";
  EXPECT_EQ(std::ranges::count(ids, "later-again"), 0) << "a listed member given twice after an unlisted one";
  EXPECT_EQ(std::ranges::count(ids, "other"), 1) << "a member the format does not list is ignored";
}

TEST(WorkflowRegistry, ProfilesMatchTheirFeatures) {
  MediaWorkflowProfile p;
  p.kind = "video", p.engine = "wan", p.mode = "i2v";
  p.requires_features = {"svi", "identity_lock"};
  EXPECT_FALSE(media_workflow_profile_matches(p, "video", "wan", "i2v", {"svi"}));
  EXPECT_TRUE(media_workflow_profile_matches(p, "video", "wan", "i2v", {"svi", "identity_lock", "rife"}));
  EXPECT_FALSE(media_workflow_profile_matches(p, "video", "Wan", "i2v", {"svi", "identity_lock"}));
  p.requires_features.clear();
  EXPECT_TRUE(media_workflow_profile_matches(p, "video", "wan", "i2v", {}));
}

}  // namespace
}  // namespace sivo::media
