// Pictures of the media folders enlarged through the built node: the native Lanczos resize in the
// node and the AI upscale as a five-node workflow on the stand-in node-graph image server, the
// refusals of a caller without a token, of references outside the media folders and of scales
// the AI engine cannot take.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/whole_file.h"
#include "graph_server_node.h"
#include "media/ops/image_bytes.h"
#include "media/ops/inpaint.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A real 40 x 30 PNG in the node's outputs folder; its media URL.
std::string source_picture(const GraphServerNode& n) {
  media::RgbaImage picture{40, 30, std::vector<uint8_t>(40 * 30 * 4, 180)};
  for (size_t i = 0; i < picture.pixels.size(); i += 12) picture.pixels[i] = 20;
  const auto png = media::encode_png(picture);
  EXPECT_TRUE(png);
  std::ofstream(n.outputs / "source.png", std::ios::binary) << *png;
  return "/media/outputs/source.png";
}

json upscale(GraphServerNode& n, const json& body) {
  auto reply = post_json_with_local_key(n.port, n.key, "/api/image/upscale", body.dump(), 60s);
  if (!reply) return json{{"transport", "failed"}};
  EXPECT_EQ(reply->status, 200) << reply->body;
  return json::parse(reply->body);
}

// The size of the picture a media URL of the outputs folder names, decoded.
media::ImageSize decoded_size(const GraphServerNode& n, const std::string& url) {
  const auto bytes = read_whole_file(n.outputs / url.substr(std::string("/media/outputs/").size()));
  EXPECT_TRUE(bytes) << url;
  const auto size = media::decode_image_fully(bytes ? *bytes : "");
  EXPECT_TRUE(size) << url;
  return size ? *size : media::ImageSize{};
}

TEST(ImageUpscaleRoute, NativeResizeInTheNodeAndAiUpscaleOnTheImageServer) {
  GraphServerNode n;
  const std::string source = source_picture(n);
  const json native = upscale(n, {{"image_path", source}, {"scale", 3}});
  ASSERT_EQ(native.value("ok", false), true) << native.dump(2);
  EXPECT_EQ(native["engine"], "native_lanczos_upscale");
  EXPECT_EQ(native["requested_scale"], 3.0);
  EXPECT_EQ(native["effective_scale"], 3.0);
  EXPECT_EQ(native["source_width"], 40);
  EXPECT_EQ(native["width"], 120);
  EXPECT_EQ(native["height"], 90);
  EXPECT_EQ(native["message"], "Native upscale complete: 40x30 to 120x90");
  const std::string url = native["url"];
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo_native_upscale_") && url.ends_with(".png")) << url;
  EXPECT_EQ(native["path"], (n.outputs / url.substr(15)).string());
  EXPECT_EQ(native["file_size_bytes"], fs::file_size(n.outputs / url.substr(15)));
  EXPECT_EQ(decoded_size(n, url).width, 120u);
  // An absent scale is 2; one below 1 never shrinks the picture.
  const json texted = upscale(n, {{"image_path", source}});
  EXPECT_EQ(texted["requested_scale"], 2.0);
  EXPECT_EQ(texted["width"], 80);
  const json half = upscale(n, {{"image_path", source}, {"scale", 0.5}});
  EXPECT_EQ(half["effective_scale"], 1.0);
  EXPECT_EQ(decoded_size(n, half["url"]).width, 40u);
  // "method" decides before "mode".
  EXPECT_EQ(upscale(n, {{"image_path", source}, {"method", "quick"}, {"mode", "ai"}})["engine"],
            "native_lanczos_upscale");
  EXPECT_TRUE(n.requests("/prompt").empty());

  n.install("upscale_models", "RealESRGAN_x4plus.pth", 64 << 20);
  const json ai = upscale(n, {{"image_path", source}, {"scale", 3}, {"method", "AI "}});
  ASSERT_EQ(ai.value("status", ""), "completed") << ai.dump(2);
  EXPECT_EQ(ai["engine"], "realesrgan_x4_local");
  EXPECT_EQ(ai["model"], "RealESRGAN_x4plus.pth");
  EXPECT_EQ(ai["model_native_scale"], 4);
  EXPECT_EQ(ai["width"], 120);
  EXPECT_EQ(ai["message"], "Local AI upscale complete: 40x30 to 120x90");
  EXPECT_TRUE(ai["prompt_id"].is_string());
  const std::string ai_url = ai["url"];
  ASSERT_TRUE(ai_url.starts_with("/media/outputs/sivo_ai_upscale_")) << ai_url;
  EXPECT_EQ(decoded_size(n, ai_url).height, 90u);
  // The source was uploaded and the five nodes queued, the model's upscale resized to the target.
  ASSERT_EQ(n.requests("/upload/image").size(), 1u);
  const auto graphs = n.requests("/prompt");
  ASSERT_EQ(graphs.size(), 1u);
  const json g = graphs[0]["prompt"];
  EXPECT_EQ(g.size(), 5u);
  EXPECT_EQ(g["1"]["inputs"]["image"], "up_source.png");
  EXPECT_EQ(g["2"]["inputs"]["model_name"], "RealESRGAN_x4plus.pth");
  EXPECT_EQ(g["4"]["inputs"], (json{{"image", {"3", 0}}, {"upscale_method", "lanczos"}, {"width", 120},
                                    {"height", 90}, {"crop", "disabled"}}));
  EXPECT_EQ(g["5"]["inputs"]["filename_prefix"], "sivo_ai_upscale");
}

TEST(ImageUpscaleRoute, RefusedCallersReferencesAndScales) {
  GraphServerNode n;
  const std::string source = source_picture(n);
  const auto anonymous = http_send(n.port, "POST", "/api/image/upscale", {{"Content-Type", "application/json"}},
                                   json{{"image_path", source}}.dump());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  const auto unreadable = post_json_with_local_key(n.port, n.key, "/api/image/upscale", "{nope", 10s);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);

  const std::string outside = "image_path must reference an existing Sivo upload or media output";
  const std::vector<std::pair<json, std::string>> refusals{
      {json::object(), "image_path required"},
      {{{"image_path", ""}}, "image_path required"},
      {{{"image_path", "   "}}, outside},
      {{{"image_path", (n.data / "sivora.db").string()}}, outside},
      {{{"image_path", "/media/outputs/../../data/sivora.db"}}, outside},
  };
  for (const auto& [body, error] : refusals) EXPECT_EQ(upscale(n, body).value("error", ""), error) << body.dump();

  // The AI engine names the model that would serve the scale with every failure.
  EXPECT_EQ(upscale(n, {{"image_path", source}, {"scale", 3}, {"mode", "realesrgan"}}),
            (json{{"error", "No ComfyUI upscale model is installed"},
                  {"engine", "realesrgan_local"},
                  {"model_required", "RealESRGAN_x4plus.pth"}}));
  n.install("upscale_models", "RealESRGAN_x2plus.pth", 64 << 20);
  for (double scale : {0.0, -1.0})
    EXPECT_EQ(upscale(n, {{"image_path", source}, {"scale", scale}, {"method", "ai"}}),
              (json{{"error", "scale must be a positive number"},
                    {"engine", "realesrgan_local"},
                    {"model_required", "RealESRGAN_x2plus.pth"}}));
  EXPECT_TRUE(n.requests("/upload/image").empty());
  EXPECT_TRUE(n.requests("/prompt").empty());
}

}  // namespace
}  // namespace sivo::e2e
