// The Image Studio's edit route through the built node: the page's PNG saved into the outputs
// folder, a plain-language edit made by the edit script of ours (with ffmpeg), and image-to-image
// and masked inpaint renders on the stand-in media runtime (fixtures/sd_server_standin.py) under
// the VRAM swap; the refusals of callers without a token, of references outside the media
// folders and of unreadable images and masks.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/whole_file.h"
#include "image_node.h"
#include "media/ops/image_bytes.h"
#include "media/ops/inpaint.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A node with a small turbo model, no chat engine, and the stand-in runtime.
struct EditNode : ImageNode {
  explicit EditNode(std::map<std::string, std::string> more = {}) {
    prepare("sd-turbo-q8.gguf", 4096);
    fs::create_directories(outputs);
    more.emplace("SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string());
    start(more);
  }
  json edit(const json& body, std::chrono::milliseconds limit = 60s) {
    auto reply = post_json_with_local_key(port, key, "/api/image/edit", body.dump(), limit);
    if (!reply) return json{{"transport", "failed"}};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body);
  }
  fs::path file_of(const json& answer) const {
    const std::string url = answer.value("url", "");
    return outputs / url.substr(std::min(url.size(), std::string("/media/outputs/").size()));
  }
};

// PNG bytes of a colourful picture (every pixel differs in its channels), or of a mask whose right
// half is white.
std::string colourful_png(uint32_t w, uint32_t h) {
  media::RgbaImage picture{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 255)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &picture.pixels[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w), p[1] = static_cast<uint8_t>(y * 255 / h), p[2] = 40;
    }
  return *media::encode_png(picture);
}
std::string half_mask_png(uint32_t w, uint32_t h) {
  media::RgbaImage mask{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 255)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w / 2; ++x)
      for (int c = 0; c < 3; ++c) mask.pixels[(size_t{y} * w + x) * 4 + c] = 0;
  return *media::encode_png(mask);
}

TEST(ImageEdit, SavedPngsAndAPlainLanguageEditLandInTheOutputs) {
  EditNode n;
  const std::string png = colourful_png(64, 48);
  const json saved = n.edit({{"action", "SAVE "}, {"image_data_url", "data:image/png;base64," + base64_encode(png)}});
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump(2);
  EXPECT_EQ(saved["engine"], "image_studio_native_save");
  EXPECT_EQ(saved["message"], "Saved to the Sivo media gallery");
  EXPECT_TRUE(saved["url"].get<std::string>().starts_with("/media/outputs/sivo_image_saved_"));
  EXPECT_EQ(read_whole_file(n.file_of(saved)), png);
  EXPECT_EQ(saved["path"], n.file_of(saved).string());
  // Bare base64 in the first key that holds a string saves too.
  const json bare = n.edit({{"action", "save"}, {"image_data", base64_encode(png)}, {"image_data_url", "x"}});
  EXPECT_EQ(read_whole_file(n.file_of(bare)), png) << bare.dump(2);

  // The script turns the saved picture grey; no render ran for it.
  const json grey = n.edit({{"image_path", saved["url"]}, {"instruction", "  Make it black and white  "}});
  ASSERT_EQ(grey.value("ok", false), true) << grey.dump(2);
  EXPECT_EQ(grey["engine"], "sivo_nl_edit");
  EXPECT_EQ(grey["instruction"], "Make it black and white");
  const auto edited = read_whole_file(n.file_of(grey));
  ASSERT_TRUE(edited);
  const auto pixels = media::decode_rgba(*edited);
  ASSERT_TRUE(pixels) << pixels.error().message;
  EXPECT_EQ(pixels->width, 64u);
  int coloured = 0;
  for (size_t i = 0; i < pixels->pixels.size(); i += 4) {
    const uint8_t* p = &pixels->pixels[i];
    coloured += std::abs(p[0] - p[1]) > 8 || std::abs(p[1] - p[2]) > 8;
  }
  EXPECT_EQ(coloured, 0) << "the edit left colour in the picture";
  // An instruction the script cannot carry out fails with the advice, and writes nothing.
  EXPECT_EQ(n.edit({{"image_path", saved["url"]}, {"edit_instruction", "add a dragon in the sky"}})["error"],
            "Natural-language edit could not complete; try describing the target more specifically or provide a "
            "mask.");
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty());
}

TEST(ImageEdit, NativeEditsRenderOnTheRuntimeUnderTheSwap) {
  EditNode n;
  const std::string png = colourful_png(64, 64);
  std::ofstream(n.outputs / "source.png", std::ios::binary) << png;
  // An instruction with a mask takes the native road: the fill prompt and strength of "inpaint".
  const json filled = n.edit({{"image_path", "/media/outputs/source.png"},
                              {"action", "inpaint"},
                              {"instruction", "make it black and white"},
                              {"mask_data_url", "data:image/png;base64," + base64_encode(half_mask_png(64, 64))}});
  ASSERT_EQ(filled.value("status", ""), "done") << filled.dump(2);
  EXPECT_EQ(filled["engine"], "native_sd_server");
  EXPECT_EQ(filled["config"]["workflow_profile"], "native-sd-server-regional-inpaint");
  EXPECT_EQ(filled["vram_swap"]["action"], "load_media_keep_operator") << filled["vram_swap"].dump(2);
  EXPECT_TRUE(fs::is_regular_file(n.file_of(filled)));
  auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/sdapi/v1/img2img");
  EXPECT_NE(requests[0]["body"]["prompt"].get<std::string>().find(
                "fill the masked region seamlessly so it matches the surrounding image"),
            std::string::npos)
      << requests[0]["body"]["prompt"];
  EXPECT_NEAR(requests[0]["body"]["denoising_strength"].get<double>(), 0.85, 1e-6);
  EXPECT_TRUE(requests[0]["body"].contains("mask"));

  // A named model, a strength beyond the range and the device tier reach the render and its answer.
  const json styled = n.edit({{"image_path", "/media/outputs/source.png"},
                              {"action", "style"},
                              {"prompt", "an oil painting of a harbour"},
                              {"strength", 5},
                              {"native_model", "sd-turbo-q8.gguf"},
                              {"device_tier", "desktop-balanced"}});
  ASSERT_EQ(styled.value("status", ""), "done") << styled.dump(2);
  EXPECT_EQ(styled["config"]["native_model"], "sd-turbo-q8.gguf");
  EXPECT_EQ(styled["config"]["device_policy_tier"], "desktop-balanced");
  requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["body"]["prompt"].get<std::string>().find("oil painting of a harbour"), std::string::npos);
  EXPECT_EQ(requests[1]["body"]["denoising_strength"], 1.0);
  EXPECT_FALSE(requests[1]["body"].contains("mask"));
}

// A render lock file that cannot be opened: the render does not run beside other processes'
// renders; the edit fails and says why.
TEST(ImageEdit, ARenderLockThatCannotBeTakenFailsTheRender) {
  EditNode n({{"SIVO_MEDIA_RENDER_LOCK", (fs::path("/proc") / "no-such-folder" / "render.lock").string()}});
  std::ofstream(n.outputs / "source.png", std::ios::binary) << colourful_png(32, 32);
  const json styled = n.edit({{"image_path", "/media/outputs/source.png"}, {"action", "style"}});
  EXPECT_NE(styled.value("status", ""), "done") << styled.dump(2);
  EXPECT_TRUE(styled.value("error", "").starts_with("Could not open native media render lock '/proc/no-such-folder/"))
      << styled.dump(2);
  EXPECT_TRUE(n.lines_of(".requests.jsonl").empty());
  EXPECT_FALSE(fs::exists(n.outputs / "accounts"));
}

TEST(ImageEdit, RefusedCallersReferencesAndImages) {
  EditNode n;
  std::ofstream(n.outputs / "source.png", std::ios::binary) << colourful_png(32, 32);
  const auto anonymous = http_send(n.port, "POST", "/api/image/edit", {{"Content-Type", "application/json"}},
                                   json{{"action", "save"}, {"image_data", base64_encode(colourful_png(8, 8))}}.dump());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  const auto unreadable = post_json_with_local_key(n.port, n.key, "/api/image/edit", "{nope", 10s);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);

  const std::string outside = "image_path must be an existing file inside the Sivo media output/upload folder";
  const std::string jpeg_base64 = base64_encode(std::string("\xff\xd8\xff\xe0", 4) + "JFIF rest of a jpeg");
  const std::vector<std::pair<json, std::string>> refusals{
      {{{"action", "save"}}, "image_data required for save"},
      {{{"action", "save"}, {"image_data", "data:image/png;base64,   "}}, "image_data required for save"},
      {{{"action", "save"}, {"image_data", jpeg_base64}}, "Saved Image Studio data must be a valid PNG"},
      {{{"prompt", "sharper"}}, "image_path required"},
      {{{"image_path", (n.data / "sivora.db").string()}}, outside},
      // The instruction road is taken only for a picture of the media folders.
      {{{"image_path", (n.data / "sivora.db").string()}, {"instruction", "make it brighter"}}, outside},
      {{{"image_path", "/media/outputs/source.png"}, {"mask", "bm90IGFuIGltYWdl"}},
       "The inpaint mask is not a readable image."},
      {{{"image_path", "/media/outputs/source.png"}, {"native_model", "../models/sd-turbo-q8.gguf"}},
       "native_model must be an installed model filename, not a filesystem path"},
  };
  for (const auto& [body, error] : refusals) EXPECT_EQ(n.edit(body).value("error", ""), error) << body.dump();
  const std::string bad = n.edit({{"action", "save"}, {"image_data", "not*base64"}}).value("error", "");
  EXPECT_TRUE(bad.starts_with("Saved image data was not valid base64: ")) << bad;
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty());
}

}  // namespace
}  // namespace sivo::e2e
