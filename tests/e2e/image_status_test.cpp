// Where local image generation stands, through the built node: the image status and the image
// server stats routes before and after the node has launched its media runtime (the stand-in of
// fixtures/sd_server_standin.py), with the installed models scored best first.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "image_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A JSON answer of the node, read without a credential, or (`as_owner`) with its local key.
json get_public(uint16_t port, const std::string& path, bool as_owner = false) {
  auto reply = as_owner ? owner_get(port, path, 10s) : http_get(port, path, 10s);
  EXPECT_TRUE(reply) << path;
  if (!reply) return json();
  EXPECT_EQ(reply->status, 200) << path << reply->body;
  EXPECT_EQ(reply->headers["content-type"], "application/json") << path;
  return json::parse(reply->body);
}

TEST(ImageStatus, TheRuntimeAndTheModelsBeforeAndAfterARender) {
  ImageNode n;
  n.prepare("sd-turbo-q8.gguf", 4096);
  { std::ofstream(n.data / "models" / "RealVisXL_V5.0_fp16.safetensors") << "weights"; }
  { std::ofstream(n.data / "models" / "z_image_vae.safetensors") << "companion"; }
  n.start({{"SIVO_LLAMA_SERVER_BIN", (n.work.path() / "no-engine").string()}});

  // Nothing runs yet: offline, with the models installed and the error that says to start it.
  json status = get_public(n.port, "/api/image/status", true);
  EXPECT_EQ(status["available"], false) << status.dump(2);
  EXPECT_EQ(status["engine"], "native_stable_diffusion");
  EXPECT_EQ(status["managed_by_app"], true);
  EXPECT_EQ(status["local_runtime_bundled"], true);
  EXPECT_EQ(status["bundled_model_present"], true);
  EXPECT_EQ(status["queue_running"], 0);
  EXPECT_TRUE(status["error"].get<std::string>().find("is not running on port " + std::to_string(n.media_port) + ".") !=
              std::string::npos)
      << status["error"];
  const json& native = status["native"];
  EXPECT_EQ(native["port"], n.media_port);
  EXPECT_EQ(native["current_model"], "");
  EXPECT_TRUE(native["current_model_family"].is_null());
  EXPECT_EQ(native["options"], json::object());
  EXPECT_EQ(native["performance_tier"], "cpu_fallback");
  EXPECT_EQ(native["configured_gpu"], "auto");
  EXPECT_EQ(native["configured_video_gpu"], "auto");
  EXPECT_TRUE(native["gpus"].is_array());
  const json& inventory = status["quality_plan"]["native_model_inventory"];
  ASSERT_EQ(inventory.size(), 2u) << inventory.dump(2);  // the companion VAE is not a model
  EXPECT_EQ(inventory[0]["name"], "RealVisXL_V5.0_fp16.safetensors");
  EXPECT_EQ(inventory[1]["name"], "sd-turbo-q8.gguf");
  EXPECT_EQ(status["quality_plan"]["current_lane"], "native_sd_server_max");
  EXPECT_EQ(status["blank_install_plan"]["status"]["native_model_present"], true);

  json stats = get_public(n.port, "/swarm/comfyui/stats");
  EXPECT_EQ(stats["online"], false);
  EXPECT_EQ(stats["status"], "offline");
  EXPECT_EQ(stats["checkpoints"], json::array({"RealVisXL_V5.0_fp16.safetensors", "sd-turbo-q8.gguf"}));
  EXPECT_EQ(stats["queue_pending"], 0);

  // A render launches the runtime; both routes then see it answer with its model.
  const json made = n.generate(json{{"prompt", "a red fox in snow"}, {"width", 512}, {"height", 512},
                                    {"native_model", "sd-turbo-q8.gguf"}});
  ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2);
  status = get_public(n.port, "/api/image/status", true);
  EXPECT_EQ(status["available"], true) << status.dump(2);
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["native"]["healthy"], true);
  EXPECT_TRUE(status["native"]["current_model"].get<std::string>().ends_with("sd-turbo-q8.gguf"))
      << status["native"].dump(2);
  EXPECT_EQ(status["native"]["current_model_family"], "native_turbo_distilled");
  EXPECT_FALSE(status["native"]["options"].empty());
  stats = get_public(n.port, "/api/swarm/comfyui/stats");
  EXPECT_EQ(stats["online"], true);
  EXPECT_EQ(stats["status"], "ready");
  EXPECT_EQ(stats["native"]["available"], true);
}

// With the runtime installed and no image model: the error speaks of the missing model, nothing is
// listed and the quality plan is not ready.
TEST(ImageStatus, NoImageModelInstalled) {
  ImageNode n;
  n.prepare("sd-turbo-q8.gguf", 4096);
  fs::remove(n.data / "models" / "sd-turbo-q8.gguf");
  n.start({{"SIVO_LLAMA_SERVER_BIN", (n.work.path() / "no-engine").string()}});
  const json status = get_public(n.port, "/api/image/status", true);
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["bundled_model_present"], false);
  EXPECT_EQ(status["managed_by_app"], true);
  EXPECT_TRUE(status["error"].get<std::string>().find("no supported image model is ready") != std::string::npos)
      << status["error"];
  EXPECT_EQ(status["quality_plan"]["current_lane"], "not_ready");
  EXPECT_EQ(status["blank_install_plan"]["status"]["native_model_present"], false);
  // The GPU chosen for images is reported as stored, checked against nothing.
  ASSERT_TRUE(write_node_setting(n.data / "sivora.db", 1, "media_cuda_visible_devices", "1"));
  const json chosen = get_public(n.port, "/api/image/status", true)["native"];
  EXPECT_EQ(chosen["configured_gpu"], "1") << chosen.dump(2);
  EXPECT_EQ(chosen["configured_video_gpu"], "auto");
  const json stats = get_public(n.port, "/api/swarm/comfyui/stats");
  EXPECT_EQ(stats["checkpoints"], json::array());
  EXPECT_EQ(stats["status"], "offline");
}

// The device pack policy through the node, with no credential: the installed image pack, the
// device state read from the query, the routes fitting a large machine, the alias's same answer.
TEST(ImageStatus, DevicePackPolicyFromTheQueryAndTheFilesOnDisk) {
  ImageNode n;
  n.prepare("sdxs.safetensors", 4096);
  n.start({{"SIVO_LLAMA_SERVER_BIN", (n.work.path() / "no-engine").string()}});
  auto ids = [](const json& statuses) {
    std::vector<std::string> out;
    for (const json& s : statuses) out.push_back(s.value("id", ""));
    return out;
  };

  json p = get_public(n.port, "/api/media/device-pack-policy");
  EXPECT_EQ(p["device"], (json{{"ram_gb", 6.0}, {"battery_pct", 80.0}, {"plugged", false}, {"thermal", "normal"},
                               {"platform", "unknown"}, {"intent", "setup"}}));
  EXPECT_EQ(ids(p["image"]["available_packs"]), std::vector<std::string>{"sdxs-phone-q8"}) << p["image"].dump(2);
  EXPECT_EQ(p["image"]["max_quality_pack"]["id"], "sdxs-phone-q8");
  EXPECT_EQ(p["image"]["enabled"], true);
  EXPECT_TRUE(p["image"]["ultra_quality_pack"].is_null());
  EXPECT_EQ(p["video"]["recommended_pack"]["id"], "phone-mini-sd-video");
  EXPECT_EQ(p["video"]["mode"], "mini_sd_video");
  EXPECT_EQ(p["video"]["available_engines"], json::array({"mini_sd_video", "sd_keyframe_motion"}));
  EXPECT_EQ(p["video"]["offer_true_video_download"], false);

  // Below the image budget, or too hot in any case and spacing: nothing local is offered.
  for (const char* query : {"?ram_gb=4", "?ram_gb=-3", "?ram_gb=16&thermal=%20Throttling%20", "?battery_pct=15"}) {
    p = get_public(n.port, std::string("/api/media/device-pack-policy") + query);
    EXPECT_EQ(p["image"]["enabled"], false) << query;
    EXPECT_EQ(p["video"]["mode"], "none") << query;
    EXPECT_EQ(p["setup_prompt"]["show"], false) << query;
  }
  // A reading that is not a number is the default.
  EXPECT_EQ(get_public(n.port, "/api/media/device-pack-policy?ram_gb=lots")["device"]["ram_gb"], 6.0);
  p = get_public(n.port, "/api/media/device-pack-policy?battery_pct=15&plugged=yes");
  EXPECT_EQ(p["image"]["enabled"], true);
  EXPECT_EQ(p["device"]["plugged"], true);

  // A large plugged-in machine: the strongest reference-free route is offered for download, and
  // the downloadable routes within its memory are listed in catalogue order.
  const std::string big = "?ram_gb=32&battery_pct=500&plugged=on&platform=Linux&intent=generate";
  p = get_public(n.port, "/api/media/device-pack-policy" + big);
  EXPECT_EQ(p["device"]["battery_pct"], 100.0);
  EXPECT_EQ(p["device"]["platform"], "linux");
  EXPECT_EQ(p["video"]["recommended_pack"]["id"], "ltx23-av-22b-q4-ada");
  EXPECT_EQ(p["video"]["offer_true_video_download"], true);
  EXPECT_EQ(p["setup_prompt"]["include_video_download"], true);
  EXPECT_EQ(ids(p["video"]["available_packs"]),
            (std::vector<std::string>{"wan21-t2v-1.3b-phone-plus", "wan22-i2v-14b-ada-maximum", "server-video-max",
                                      "ltx23-av-22b-q4-ada"}));
  EXPECT_EQ(p["upgrade"]["image_upgrade_available"], true);
  EXPECT_EQ(p["upgrade"]["show_upgrade_prompt"], true);
  EXPECT_EQ(p["upgrade"]["installed_image_min_ram_gb"], 6);
  EXPECT_EQ(get_public(n.port, "/api/media/model-pack-policy" + big), p);
}

}  // namespace
}  // namespace sivo::e2e
