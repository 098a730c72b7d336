// Pictures with exact words through the built node: a prompt that asks for a page with its words
// drawn is rendered by the real headless Chromium from a filled page template, its PNG checked and
// bound to its job like any render; a request with a reference picture, a prompt that wants no
// words and a browser that fails all fall back to the media runtime's stand-in
// (fixtures/sd_server_standin.py).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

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

struct LayoutNode : ImageNode {
  explicit LayoutNode(std::map<std::string, std::string> more = {}) {
    prepare("sd-turbo-q8.gguf", 4096);
    fs::create_directories(outputs);
    more["SIVO_LLAMA_SERVER_BIN"] = (work.path() / "no-engine").string();
    start(more);
  }
};

TEST(ExactLayoutImage, APageWithWordsIsRenderedByTheBrowser) {
  LayoutNode n;
  const json made = n.generate({{"prompt", "a landing page with the headline \"Ship Orbit\" and a pricing button"},
                                {"exact_layout", true},
                                {"width", 1024},
                                {"height", 768}},
                               120s);
  ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2) << n.node->output();
  EXPECT_EQ(made["config"]["effective_engine"], "browser_layout");
  EXPECT_EQ(made["config"]["workflow_profile"], "exact-layout-landing");
  EXPECT_EQ(made["config"]["quality_features"], (json{"exact_text", "browser_layout"}));
  EXPECT_EQ(made["config"]["steps"], 0);
  EXPECT_EQ(made["job_status"], "completed");
  EXPECT_EQ(made["job"]["probe"]["status"], "decoded");
  const std::string url = made["url"];
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo-img_landing_") && url.ends_with(".png")) << url;
  const auto bytes = read_whole_file(n.outputs / url.substr(15));
  ASSERT_TRUE(bytes);
  const auto picture = media::decode_rgba(*bytes);
  ASSERT_TRUE(picture) << picture.error().message;
  // The window is the plan's size held to 640..2048, and the page drew something on it.
  const uint32_t w = made["config"]["width"], h = made["config"]["height"];
  EXPECT_EQ(picture->width, std::clamp(w, 640u, 2048u));
  EXPECT_EQ(picture->height, std::clamp(h, 640u, 2048u));
  std::set<uint32_t> colours;
  for (size_t i = 0; i < picture->pixels.size(); i += 4 * 97)
    colours.insert(uint32_t{picture->pixels[i]} << 16 | uint32_t{picture->pixels[i + 1]} << 8 | picture->pixels[i + 2]);
  EXPECT_GT(colours.size(), 20u) << "the screenshot is nearly blank";
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty()) << "the media runtime was started for a layout";
}

TEST(ExactLayoutImage, ReferencesWordlessPromptsAndBrowserFailuresFallBackToTheRuntime) {
  const std::string failing = "exit 3";
  TempDir tools;
  std::ofstream(tools.path() / "broken-chromium") << "#!/bin/sh\necho 'no display for you' >&2\n" << failing << "\n";
  ::chmod((tools.path() / "broken-chromium").c_str(), 0700);
  LayoutNode n({{"SIVO_CHROMIUM_PATH", (tools.path() / "broken-chromium").string()}});
  std::ofstream(n.outputs / "ref.png", std::ios::binary)
      << *media::encode_png(media::RgbaImage{64, 64, std::vector<uint8_t>(64 * 64 * 4, 120)});
  const std::vector<json> bodies{
      {{"prompt", "a poster with the headline \"Jazz\""}, {"engine", "Browser Layout"}},
      {{"prompt", "a poster of a mountain, without text"}, {"exact_layout", true}},
      {{"prompt", "a poster with the headline \"Jazz\""}, {"exact_layout", true}, {"reference_images", {"/media/outputs/ref.png"}}},
      {{"prompt", "a poster with the headline \"Jazz\""}, {"engine", "browser"}},
  };
  for (const json& body : bodies) {
    const json made = n.generate(body);
    EXPECT_EQ(made.value("status", ""), "completed") << body.dump() << made.dump(2);
    EXPECT_EQ(made["config"]["effective_engine"], "native_sd_server") << body.dump();
  }
  // Only the first asked for a layout the browser could render; it failed and was logged.
  EXPECT_TRUE(n.node->wait_for_line("exact layout render skipped: browser layout render failed: no display for you", 5s))
      << n.node->output();
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), bodies.size());
}

}  // namespace
}  // namespace sivo::e2e
