#include "operator/tools/browser_screenshot_tool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

// The screen without a lookup: literal addresses are judged as the real screen judges them.
class LiteralAddressScreen final : public UrlScreen {
 public:
  std::expected<ScreenedUrl, std::string> screen(std::string_view url) const override {
    return screen_url_without_lookup(url, OutboundPolicy{});
  }
};

using nlohmann::json;
using sivo::testing::TempDir;

// The captures asked for, and a capture that writes a small picture unless its size is refused.
struct Captures {
  struct Asked {
    std::string url, pin;
    std::filesystem::path target;
    uint32_t width, height;
  };
  std::vector<Asked> asked;
  uint32_t failing_width = 0;

  BrowserScreenshotDeps deps(const std::filesystem::path& uploads) {
    BrowserScreenshotDeps d;
    d.screen = std::make_shared<LiteralAddressScreen>();
    d.capture = [this](const std::string& url, const std::string& pin, const std::filesystem::path& target,
                       uint32_t w, uint32_t h) -> Status {
      asked.push_back({url, pin, target, w, h});
      if (w == failing_width) return fail("the page did not render");
      std::ofstream(target, std::ios::binary) << "\x89PNG picture";
      return {};
    };
    d.uploads = uploads;
    return d;
  }
};

TEST(BrowserScreenshot, ViewportNamesAndSizes) {
  const struct {
    const char* name;
    uint64_t width, height;
    const char* label;
    uint32_t w, h;
  } cases[] = {
      {" Phone ", 0, 0, "mobile", 390, 844},
      {"ipad", 0, 0, "tablet", 768, 1024},
      {"", 0, 0, "desktop", 1440, 900},
      {"ultrawide", 2560, 1080, "ultrawide", 2560, 1080},
      {"ultrawide", 0, 1080, "ultrawide", 1440, 900},
      {"", 800, 600, "custom", 800, 600},
  };
  for (const auto& c : cases) {
    const ViewportChoice v = choose_viewport(c.name, c.width, c.height);
    EXPECT_EQ(v.label, c.label) << c.name;
    EXPECT_EQ(v.width, c.w) << c.name;
    EXPECT_EQ(v.height, c.h) << c.name;
  }
  EXPECT_EQ(publish_preview_image("/x/y/shot.png"), "/api/uploads/shot.png");
  EXPECT_EQ(publish_preview_image(""), "/api/uploads/preview.png");
}

TEST(BrowserScreenshot, OnePictureLandsInTheUploadsFolderUnderItsOwnName) {
  TempDir dir;
  Captures captures;
  const auto deps = captures.deps(dir.path() / "uploads");
  const json shot = json::parse(run_browser_screenshot_tool(
      deps,
      {{"url", "https://example.com/a"}, {"viewport", "Phone"}, {"output_path", "/etc/elsewhere/shot.png"}}));
  ASSERT_EQ(captures.asked.size(), 1u);
  EXPECT_EQ(captures.asked[0].target, dir.path() / "uploads" / "shot.png") << "only the file name is taken";
  EXPECT_EQ(captures.asked[0].width, 390u);
  EXPECT_EQ(shot["image_url"], "/api/uploads/shot.png");
  EXPECT_EQ(shot["viewport"], "mobile");
  EXPECT_EQ(shot["title"], "MOBILE screenshot of https://example.com/a");
  EXPECT_EQ(shot["file"]["size_bytes"], 12u);
  EXPECT_EQ(shot["file"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(shot["browser_trace"]["capture_mode"], "single_viewport");
  EXPECT_EQ(shot["browser_trace"]["screenshots"][0]["sha256"], shot["file"]["sha256"]);
  // The same name again is refused rather than written over.
  const std::string again =
      run_browser_screenshot_tool(deps, {{"url", "https://example.com/a"}, {"output_path", "shot.png"}});
  EXPECT_TRUE(again.starts_with("Error taking screenshot: a file already exists")) << again;
  EXPECT_EQ(captures.asked.size(), 1u);
  // Without a name of its own the picture carries its viewport.
  const json plain = json::parse(run_browser_screenshot_tool(deps, {{"url", "https://example.com/a"}}));
  EXPECT_TRUE(plain["image_url"].get<std::string>().starts_with("/api/uploads/browser-shot-desktop-"))
      << plain;
}

TEST(BrowserScreenshot, AllViewportsAndWhatFails) {
  TempDir dir;
  Captures captures;
  captures.failing_width = 390;
  const auto deps = captures.deps(dir.path() / "uploads");
  // A page that fails only at the phone size: two previews, the desktop one first in importance.
  const json all = json::parse(
      run_browser_screenshot_tool(deps, {{"url", "https://example.com/"}, {"all_viewports", true}}));
  ASSERT_EQ(all["previews"].size(), 2u) << all;
  EXPECT_EQ(all["previews"][0]["viewport"], "tablet");
  EXPECT_TRUE(all["image_url"].get<std::string>().starts_with("/api/uploads/browser-shot-desktop-")) << all;
  EXPECT_EQ(all["browser_trace"]["capture_mode"], "multi_viewport");
  EXPECT_EQ(all["browser_trace"]["steps"][1]["viewport_count"], 2);
  EXPECT_EQ(all["output_path"], nullptr);

  // Every size failing, and addresses the screen refuses (no capture is started for them).
  Captures none;
  auto failing = none.deps(dir.path() / "uploads");
  failing.capture = [](const std::string&, const std::string&, const std::filesystem::path&, uint32_t,
                       uint32_t) -> Status { return fail("chromium exit 1"); };
  EXPECT_EQ(
      run_browser_screenshot_tool(failing, {{"url", "https://example.com/"}, {"all_viewports", true}}),
      "Error taking screenshot: Browser preview capture produced no images: mobile: chromium exit 1; tablet: "
      "chromium exit 1; desktop: chromium exit 1");
  const size_t before = captures.asked.size();
  for (const char* url : {"http://10.0.0.1/", "file:///etc/hostname", "http://127.0.0.1:9/"})
    for (const bool all_sizes : {false, true}) {
      const std::string refused =
          run_browser_screenshot_tool(deps, {{"url", url}, {"all_viewports", all_sizes}});
      EXPECT_TRUE(refused.starts_with("Error: browser target blocked: ")) << url << ": " << refused;
    }
  EXPECT_EQ(captures.asked.size(), before);
}

}  // namespace
}  // namespace sivo::operator_
