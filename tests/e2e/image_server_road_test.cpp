// Images on the node-graph image server through the built node, against the stand-in of
// fixtures/node_graph_standin.py (no GPU engine runs here), which refuses a graph with an unknown
// node class or a dangling link and writes a real PNG into the node's media outputs folder after
// a few polls. The server's model files are sparse files in the install the node finds in its
// home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/process.h"
#include "graph_server_node.h"
#include "image_node.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string sha256_of(const fs::path& file) {
  const std::string out = command_output("sha256sum '" + file.string() + "'");
  return out.substr(0, out.find(' '));
}

TEST(ImageServerRoad, QwenGraphsQueuedWaitedForAndBoundToTheirJob) {
  GraphServerNode n;
  n.install("diffusion_models", "qwen_image_2512_bf16.safetensors", uint64_t{40} << 30);
  n.install("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  n.install("vae", "qwen_image_vae.safetensors", 1 << 20);

  const json body{{"prompt", "a red fox in snow"},
                  {"native_only", false},
                  {"model", "qwen_image"},
                  {"width", 512},
                  {"height", 384},
                  {"wait_for_output", true},
                  {"seed", 7},
                  {"client_request_id", "graph-1"}};
  json made = n.generate(body, 90s);
  ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2) << n.node->output();
  EXPECT_EQ(made["config"]["effective_engine"], "qwen_image");
  // The registry's matching pipeline (its size snapping left the small asked size alone).
  EXPECT_EQ(made["config"]["workflow_profile"], "qwen-image-2512-production");
  EXPECT_EQ(made["config"]["native_resolution_snapped"], false);
  EXPECT_EQ(made["comfyui"], "http://127.0.0.1:" + std::to_string(n.graph_port));  // the trailing "/" dropped
  EXPECT_EQ(made["job_status"], "completed") << made.dump(2);
  EXPECT_EQ(made["job"]["probe"]["status"], "decoded");
  EXPECT_EQ(made["vram_swap"]["action"], "run_external") << made["vram_swap"].dump(2);
  const std::string url = made["url"];
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo_img_") && url.ends_with("_00001_.png")) << url;
  const fs::path file = n.outputs / url.substr(std::string("/media/outputs/").size());
  EXPECT_EQ(made["path"], file.string());
  EXPECT_EQ(made["job"]["artifact"]["size_bytes"], fs::file_size(file));
  auto served = http_get(n.port, url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->headers["content-type"], "image/png");

  // The graph the server accepted: the installed files, the asked size and seed, the save prefix.
  const auto graphs = n.requests("/prompt");
  ASSERT_EQ(graphs.size(), 1u);
  json g = graphs[0]["prompt"];
  EXPECT_EQ(g["1"]["inputs"]["unet_name"], "qwen_image_2512_bf16.safetensors");
  EXPECT_EQ(g["2"]["inputs"]["clip_name"], "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  EXPECT_EQ(g["4"]["inputs"]["text"], "a red fox in snow");
  EXPECT_EQ(g["6"]["inputs"]["width"], 512);
  EXPECT_EQ(g["6"]["inputs"]["height"], 384);
  EXPECT_EQ(g["8"]["inputs"]["seed"], 7);
  EXPECT_EQ(g["8"]["inputs"]["scheduler"], "simple");
  EXPECT_TRUE(g["14"]["inputs"]["filename_prefix"].get<std::string>().starts_with("sivo_img_"));
  EXPECT_GE(n.requests("/history/").size(), 2u);
  // The same request id renders nothing new.
  EXPECT_EQ(n.generate(body)["job_id"], made["job_id"]);
  EXPECT_EQ(n.requests("/prompt").size(), 1u);

  // A reference outside the media folders is refused before anything is uploaded.
  n.install("diffusion_models", "qwen_image_edit_2511_bf16.safetensors");
  json edit{{"prompt", "make the fox blue"}, {"native_only", false}, {"model", "qwen_image"}};
  edit["reference_images"] = json::array({(n.data / "sivora.db").string()});
  json refused = n.generate(edit);
  EXPECT_EQ(refused.value("error", ""),
            "Reference image '" + (n.data / "sivora.db").string() +
                "' must be an existing file inside the Sivo media output/upload folder.")
      << refused.dump(2);
  EXPECT_EQ(refused["job_status"], "failed");
  EXPECT_TRUE(n.requests("/upload/image").empty());
  EXPECT_EQ(n.requests("/prompt").size(), 1u);

  // A media file is uploaded and edited; without waiting the job stays queued on the server.
  edit["reference_images"] = json::array({url});
  json queued = n.generate(edit);
  ASSERT_EQ(queued.value("status", ""), "queued") << queued.dump(2);
  EXPECT_TRUE(queued["prompt_id"].is_string());
  EXPECT_TRUE(queued["url"].is_null());
  EXPECT_EQ(queued["job_status"], "queued");
  EXPECT_EQ(queued["config"]["effective_engine"], "qwen_image_edit");
  EXPECT_EQ(queued["config"]["reference_image"], true);
  const auto uploads = n.requests("/upload/image");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["filename"], file.filename().string());
  EXPECT_EQ(uploads[0]["size"], fs::file_size(file));
  json e = n.requests("/prompt").back()["prompt"];
  EXPECT_EQ(e["4"]["inputs"]["image"], "up_" + file.filename().string());
  EXPECT_EQ(e["1"]["inputs"]["unet_name"], "qwen_image_edit_2511_bf16.safetensors");
  EXPECT_EQ(e["16"]["class_type"], "SaveImage");
}

// Flux with a reference turns into the checkpoint graph, which needs its checkpoint installed.
// An expert render on the image server needs the host memory the vision lane holds: a vision lane
// that answers is ended before the render (the node's own engine, on its port) and the swap report
// says so; the render then runs as before.
TEST(ImageServerRoad, AnAnsweringVisionLaneIsReleasedBeforeTheExpertRender) {
  namespace fs = std::filesystem;
  // The vision lane's engine: the speech stand-in, started with the vision model's files.
  TempDir engine;
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py",
                engine.path() / "llama-server");
  ::chmod((engine.path() / "llama-server").c_str(), 0700);
  std::ofstream(engine.path() / "sees.txt") << "a red dot";
  std::ofstream(engine.path() / "words.txt") << "unused";
  const uint16_t vision_port = free_port();
  GraphServerNode n({{"SIVO_VISION_LLAMA_PORT", std::to_string(vision_port)},
                     {"SIVO_LLAMA_SERVER_BIN", (engine.path() / "llama-server").string()}},
                    [](const GraphServerNode& g) {
                      fs::create_directories(g.data / "models");
                      std::ofstream(g.data / "models" / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
                      std::ofstream(g.data / "models" / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
                    });
  ASSERT_NE(n.node, nullptr);
  n.install("diffusion_models", "qwen_image_2512_bf16.safetensors", uint64_t{40} << 30);
  n.install("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  n.install("vae", "qwen_image_vae.safetensors", 1 << 20);

  // A description brings the vision lane up.
  const std::string dot =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  auto described =
      post_json_with_local_key(n.port, n.key, "/api/vision/describe",
                               json{{"image_b64", dot}, {"prompt", "what is this?"}}.dump(), 90s);
  ASSERT_TRUE(described) << n.node->output();
  const auto answers = [&] { return http_get(vision_port, "/health").has_value(); };
  ASSERT_TRUE(answers()) << described->body << "\n" << n.node->output();

  json made = n.generate({{"prompt", "a red fox in snow"},
                          {"native_only", false},
                          {"model", "qwen_image"},
                          {"width", 512},
                          {"height", 384},
                          {"wait_for_output", true},
                          {"client_request_id", "graph-vision"}},
                         90s);
  ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2) << n.node->output();
  const json& swap = made["vram_swap"];
  EXPECT_EQ(swap["action"], "run_external") << swap.dump(2);
  std::vector<std::string> phases;
  for (const json& p : swap["phases"]) phases.push_back(p["phase"]);
  const auto at = [&](const std::string& name) { return std::ranges::find(phases, name) - phases.begin(); };
  ASSERT_LT(at("vision_reviewer_unloaded"), static_cast<std::ptrdiff_t>(phases.size())) << swap.dump(2);
  EXPECT_LT(at("vision_reviewer_unloading"), at("vision_reviewer_unloaded"));
  EXPECT_LT(at("vision_reviewer_unloaded"), at("external_media_generating")) << "released before the render";
  EXPECT_TRUE(swap["error"].is_null()) << swap.dump(2);
}

TEST(ImageServerRoad, FluxWithAReferenceNeedsAnInstalledCheckpoint) {
  GraphServerNode n;
  fs::create_directories(n.outputs);
  const fs::path ref = n.outputs / "start.png";
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "server/ui/icons/icon-192.png", ref);
  json body{{"prompt", "a chair, studio light"},
            {"native_only", false},
            {"model", "flux"},
            {"reference_images", json::array({"/media/outputs/start.png"})}};
  const json missing = n.generate(body);
  EXPECT_TRUE(missing.value("error", "").starts_with("No local image runtime is ready.")) << missing.dump(2);
  EXPECT_TRUE(n.requests("/prompt").empty());

  n.install("checkpoints", "RealVisXL_V5.0_fp16.safetensors");
  // A stored value that is JSON but no object is shown as it is, under "settings" only; the next
  // save replaces it with an object.
  ASSERT_TRUE(write_node_setting(n.data / "sivora.db", 1, "swarm_settings", "[1, 2]"));
  const auto odd = http_request(n.port, "GET", "/api/swarm/settings", {{"x-sivo-local-key", n.key}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(json::parse(odd->body), (json{{"settings", json::array({1, 2})}}));
  // The owner's stored image settings fill what the request leaves out.
  const json stored{{"comfyui_image_steps", 22},
                    {"comfyui_image_sampler", "euler_ancestral"},
                    {"comfyui_image_negative", "stored negative words"},
                    {"comfyui_freeu_enabled", false}};
  auto put = http_send(n.port, "PUT", "/api/swarm/settings",
                       {{"x-sivo-local-key", n.key}, {"Content-Type", "application/json"}}, stored.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  body["wait_for_output"] = true;
  body["width"] = 640;
  body["height"] = 512;
  json made = n.generate(body, 90s);
  ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2);
  EXPECT_EQ(made["config"]["effective_engine"], "sdxl");
  EXPECT_EQ(made["config"]["checkpoint"], "RealVisXL_V5.0_fp16.safetensors");
  json g = n.requests("/prompt").back()["prompt"];
  EXPECT_EQ(g["1"]["inputs"]["ckpt_name"], "RealVisXL_V5.0_fp16.safetensors");
  EXPECT_EQ(g["4"]["class_type"], "LoadImage");
  EXPECT_EQ(g["4"]["inputs"]["image"], "up_start.png");
  // The checkpoint graph draws the prompt with the clauses of the asked model mode and of the
  // uploaded reference.
  EXPECT_EQ(g["2"]["inputs"]["text"],
            "a chair, studio light. preserve the main subject silhouette, key proportions, and overall "
            "composition from the reference image. high structural accuracy, polished design, clean composition");
  EXPECT_EQ(g["5"]["inputs"]["width"], 640);
  EXPECT_EQ(g["7"]["inputs"]["steps"], 22);
  EXPECT_EQ(g["7"]["inputs"]["sampler_name"], "euler_ancestral");
  EXPECT_TRUE(g["3"]["inputs"]["text"].get<std::string>().starts_with("stored negative words, warped geometry"))
      << g["3"].dump();
  EXPECT_FALSE(g.contains("20"));  // FreeU switched off in the settings
  EXPECT_EQ(made["config"]["freeu_enabled"], false);
  // A checkpoint named as a path never reaches the server.
  body["checkpoint"] = "../../secret.safetensors";
  body["client_request_id"] = "path-checkpoint";
  EXPECT_EQ(n.generate(body).value("error", ""),
            "checkpoint must be an installed checkpoint file name, not a filesystem path");
  EXPECT_EQ(n.requests("/prompt").size(), 1u);
}

// A prompt that asks for a product (or any prompt of the draft tier) and no text is sharpened once
// its output lands: before the job binds the file when it waits for it, after the answer when not.
TEST(ImageServerRoad, ClearPicturesAreSharpenedOnceTheyLand) {
  GraphServerNode n;
  n.install("diffusion_models", "qwen_image_2512_bf16.safetensors");
  n.install("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  n.install("vae", "qwen_image_vae.safetensors");
  auto written = [&n] { return n.requests("/written"); };

  const json waited = n.generate(json{{"prompt", "a product photo of a leather bag"},
                                      {"native_only", false},
                                      {"model", "qwen_image"},
                                      {"width", 256},
                                      {"height", 256},
                                      {"wait_for_output", true}},
                                 90s);
  ASSERT_EQ(waited.value("job_status", ""), "completed") << waited.dump(2);
  ASSERT_EQ(written().size(), 1u);
  const fs::path file = n.outputs / waited["filename"].get<std::string>();
  EXPECT_NE(waited["job"]["artifact"]["sha256"], written()[0]["sha256"]);  // not the server's bytes
  EXPECT_EQ(waited["job"]["artifact"]["sha256"], sha256_of(file));         // but the file's
  EXPECT_EQ(n.job(waited["job_id"])["status"], "completed");               // which stays proven

  const json queued = n.generate(json{{"prompt", "a quiet harbour"},
                                      {"quality_tier", "draft"},
                                      {"native_only", false},
                                      {"model", "qwen_image"},
                                      {"width", 256},
                                      {"height", 256}});
  ASSERT_EQ(queued.value("status", ""), "queued") << queued.dump(2);
  ASSERT_TRUE(wait_until([&] { return written().size() == 2; }, 20s)) << n.node->output();
  const fs::path landed = n.outputs / written()[1]["file"].get<std::string>();
  EXPECT_TRUE(
      wait_until([&] { return fs::exists(landed) && sha256_of(landed) != written()[1]["sha256"]; }, 20s))
      << n.node->output();

  // A prompt of the quality tier that asks for none of them is left as the server wrote it.
  const json plain = n.generate(json{{"prompt", "a quiet harbour"},
                                     {"native_only", false},
                                     {"model", "qwen_image"},
                                     {"width", 256},
                                     {"height", 256},
                                     {"wait_for_output", true}},
                                90s);
  ASSERT_EQ(plain.value("job_status", ""), "completed") << plain.dump(2);
  EXPECT_EQ(plain["job"]["artifact"]["sha256"], written().back()["sha256"]);
}

// A prompt that wants legible text gets it fixed once the picture lands: a landing page has the
// words drawn on a copy beside it; another kind is rewritten by a queued Qwen Image Edit graph when
// that model is installed, and drawn on a copy when it is not.
TEST(ImageServerRoad, TextInThePictureIsFixedOnceItLands) {
  GraphServerNode n;
  n.install("diffusion_models", "qwen_image_2512_bf16.safetensors");
  n.install("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  n.install("vae", "qwen_image_vae.safetensors");
  auto render = [&n](const std::string& prompt) {
    const json queued = n.generate(json{{"prompt", prompt},
                                        {"native_only", false},
                                        {"model", "qwen_image"},
                                        {"width", 320},
                                        {"height", 240}});
    EXPECT_EQ(queued.value("status", ""), "queued") << queued.dump(2);
    return queued;
  };
  auto copy_of = [&n](size_t index) {
    const auto written = n.requests("/written");
    if (written.size() <= index) return fs::path();
    const fs::path file = written[index]["file"].get<std::string>();
    return n.outputs / (file.stem().string() + "_textfix.png");
  };
  render("a landing page hero with the headline 'Ship faster'");
  ASSERT_TRUE(wait_until([&] { return fs::exists(copy_of(0)); }, 20s)) << n.node->output();
  EXPECT_EQ(n.requests("/prompt").size(), 1u);  // drawn, not edited

  render("a presentation slide titled \"Q3 Results\"");
  ASSERT_TRUE(wait_until([&] { return fs::exists(copy_of(1)); }, 20s)) << n.node->output();
  EXPECT_EQ(n.requests("/prompt").size(), 2u);  // no edit model: drawn instead

  n.install("diffusion_models", "qwen_image_edit_2511_bf16.safetensors");
  render("a presentation slide titled \"Q4 Plan\"");
  ASSERT_TRUE(wait_until([&] { return n.requests("/prompt").size() == 4; }, 20s)) << n.node->output();
  const json edit = n.requests("/prompt").back()["prompt"];
  const std::string landed = n.requests("/written")[2]["file"];
  EXPECT_EQ(edit["4"]["inputs"]["image"], "up_" + landed);
  EXPECT_TRUE(edit["16"]["inputs"]["filename_prefix"].get<std::string>().starts_with(
      fs::path(landed).stem().string() + "_textfix_"));
  EXPECT_NE(edit["6"]["inputs"]["prompt"].get<std::string>().find("use the main title text 'Q4 Plan'"),
            std::string::npos);
}

// The pipelines the node knows, compiled in and overridden by a document of its workflows folder,
// are served to anyone, at both addresses.
TEST(ImageServerRoad, WorkflowRegistryRouteServesTheMergedPipelines) {
  GraphServerNode n;
  const fs::path registry = n.work.path() / "server" / "workflows" / "registry";
  fs::create_directories(registry);
  std::ofstream(registry / "zz.json")
      << R"({"pipelines": [{"id": "flux-structure-production", "kind": "image", "engine": "flux",
                            "mode": "text2image", "priority": 200}]})";
  for (const char* path : {"/api/swarm/comfyui/workflow-registry", "/swarm/comfyui/workflow-registry"}) {
    auto reply = http_get(n.port, path);
    ASSERT_TRUE(reply) << path;
    ASSERT_EQ(reply->status, 200) << path << reply->body;
    const json body = json::parse(reply->body);
    EXPECT_EQ(body["version"], 1);
    EXPECT_EQ(body["pipeline_count"], 19);
    ASSERT_EQ(body["pipelines"].size(), 19u);
    EXPECT_EQ(body["pipelines"][0]["id"], "flux-structure-production");
    EXPECT_EQ(body["pipelines"][0]["priority"], 200);
    EXPECT_TRUE(body["pipelines"][0]["default_steps"].is_null());
    EXPECT_EQ(body["pipelines"][1]["id"], "qwen-image-2512-lightning-8step");
    EXPECT_EQ(body["pipelines"][1]["official_resolutions"].size(), 7u);
  }
}

}  // namespace
}  // namespace sivo::e2e
