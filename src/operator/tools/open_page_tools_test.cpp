#include "operator/tools/open_page_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using sivo::testing::TempDir;

// The screen without a lookup: literal addresses are judged as the real screen judges them.
class LiteralScreen final : public UrlScreen {
 public:
  std::expected<ScreenedUrl, std::string> screen(std::string_view url) const override {
    return screen_url_without_lookup(url, OutboundPolicy{});
  }
};
const auto screen = std::make_shared<const LiteralScreen>();

// What the tools asked of the desktop: the addresses opened and the pictures taken.
struct Desktop {
  std::vector<std::string> opened;
  std::vector<std::string> captured;
  bool opener_fails = false;
  bool captures_fail = false;

  BrowserOpener opener() {
    return [this](const std::string& url) {
      opened.push_back(url);
      return opener_fails ? "Error: could not open browser for " + url : "Opened " + url + " in the browser";
    };
  }
  BrowserOpenDeps open_deps(const std::filesystem::path& uploads) {
    return BrowserOpenDeps{
        .screen = screen,
        .open = opener(),
        .capture = [this](const std::string& url, const std::string&, const std::filesystem::path& target,
                          uint32_t, uint32_t, std::chrono::milliseconds) -> Status {
          captured.push_back(url);
          if (captures_fail) return fail("no display");
          std::ofstream(target, std::ios::binary) << "\x89PNG picture";
          return {};
        },
        .uploads = uploads};
  }
};

TEST(BrowserOpen, APublicPageIsOpenedAndPhotographedAndARefusedOneIsNeither) {
  TempDir dir;
  Desktop desk;
  const json shown =
      json::parse(run_browser_open_tool(desk.open_deps(dir.path()), " https://93.184.216.34/news "));
  EXPECT_EQ(desk.opened, std::vector<std::string>{"https://93.184.216.34/news"});
  EXPECT_EQ(desk.captured.size(), 3u) << "one picture per standard size";
  EXPECT_EQ(shown["opened"], "Opened https://93.184.216.34/news in the browser");
  EXPECT_EQ(shown["preview_ok"], true);
  EXPECT_EQ(shown["evidence_ok"], true);
  EXPECT_EQ(shown["caption"], "Opened https://93.184.216.34/news and captured browser previews");
  ASSERT_EQ(shown["previews"].size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(shown["previews"][0]["path"].get<std::string>()));

  for (const char* refused : {"http://127.0.0.1:8080/", "http://10.0.0.4/admin", "file:///etc/passwd",
                              "http://[::1]/", "javascript:alert(1)"}) {
    Desktop untouched;
    const std::string answer = run_browser_open_tool(untouched.open_deps(dir.path()), refused);
    EXPECT_TRUE(answer.starts_with("Error: browser target blocked: ")) << refused << ": " << answer;
    EXPECT_TRUE(untouched.opened.empty()) << refused;
    EXPECT_TRUE(untouched.captured.empty()) << refused;
  }
}

TEST(BrowserOpen, APageWithoutPreviewsSaysSoAndNamesTheFollowUp) {
  TempDir dir;
  for (const bool opener_fails : {false, true}) {
    Desktop desk;
    desk.captures_fail = true;
    desk.opener_fails = opener_fails;
    const json shown = json::parse(run_browser_open_tool(desk.open_deps(dir.path()), "http://93.184.216.34/"));
    EXPECT_EQ(shown["ok"], !opener_fails);
    EXPECT_EQ(shown["preview_ok"], false);
    EXPECT_EQ(shown["evidence_ok"], false);
    EXPECT_EQ(shown["target_url"], "http://93.184.216.34/");
    EXPECT_EQ(shown["opened"], desk.opener_fails ? "Error: could not open browser for http://93.184.216.34/"
                                                 : "Opened http://93.184.216.34/ in the browser");
    EXPECT_TRUE(shown["warning"].get<std::string>().starts_with("Preview capture failed: "))
        << shown["warning"];
    EXPECT_NE(shown["warning"].get<std::string>().find("no display"), std::string::npos);
    EXPECT_EQ(shown["requires_followup_tool"], "browser_screenshot");
  }
}

// Every picture gets the time the tool has left, and none starts once it is gone; a page that
// used it all up is a time-out, not a missing preview.
TEST(BrowserOpen, ThePicturesShareTheToolsWindow) {
  TempDir dir;
  struct Case {
    std::chrono::seconds each;  // how long every picture takes
    std::vector<int64_t> limits;
    size_t pictures;
  };
  for (const Case& c :
       std::vector<Case>{{std::chrono::seconds(40), {90, 50, 10}, 2}, {std::chrono::seconds(100), {90}, 0}}) {
    ManualClock clock;
    Desktop desk;
    std::vector<int64_t> limits;
    BrowserOpenDeps deps = desk.open_deps(dir.path() / std::to_string(c.each.count()));
    deps.clock = &clock;
    deps.limit = std::chrono::seconds(90);
    deps.capture = [&](const std::string&, const std::string&, const std::filesystem::path& target, uint32_t,
                       uint32_t, std::chrono::milliseconds limit) -> Status {
      limits.push_back(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      clock.advance(std::min<std::chrono::milliseconds>(c.each, limit));
      if (c.each >= limit) return fail("the page did not render");
      std::ofstream(target, std::ios::binary) << "\x89PNG picture";
      return {};
    };
    const std::string answer = run_browser_open_tool(deps, "http://93.184.216.34/slow");
    EXPECT_EQ(limits, c.limits) << c.each.count();
    EXPECT_EQ(desk.opened.size(), 1u);
    if (c.pictures == 0) {
      EXPECT_EQ(
          answer,
          "Error: browser_open timed out after 90s for http://93.184.216.34/slow (no browser/display available, "
          "or the page hung). Try a non-browser approach (web_fetch) or report this as a blocker.");
    } else {
      const json shown = json::parse(answer);
      EXPECT_EQ(shown["previews"].size(), c.pictures) << answer;
      EXPECT_EQ(shown["preview_ok"], true);
    }
  }
}

TEST(BrowserRead, TheDocumentOrTheReadsErrorAndNoReadOfARefusedAddress) {
  std::vector<std::string> read;
  std::optional<std::string> failure;
  const BrowserReadDeps deps{
      .screen = screen, .read = [&](const ScreenedUrl& page) -> Result<json> {
        read.push_back(page.url);
        if (failure) return fail(*failure);
        return json{{"ok", true}, {"title", "Harbour"}, {"text", "Boats"}, {"url", page.url}};
      }};
  EXPECT_EQ(json::parse(run_browser_read_tool(deps, "http://93.184.216.34/a")),
            json({{"ok", true}, {"title", "Harbour"}, {"text", "Boats"}, {"url", "http://93.184.216.34/a"}}));
  failure = "Browser read timed out after 30s";
  EXPECT_EQ(
      json::parse(run_browser_read_tool(deps, "http://93.184.216.34/b")),
      json({{"ok", false}, {"url", "http://93.184.216.34/b"}, {"error", "Browser read timed out after 30s"}}));
  EXPECT_EQ(read.size(), 2u);
  for (const char* refused : {"http://localhost:9/", "http://192.168.1.1/", "ftp://93.184.216.34/"}) {
    EXPECT_TRUE(run_browser_read_tool(deps, refused).starts_with("Error: browser target blocked: "))
        << refused;
  }
  EXPECT_EQ(read.size(), 2u) << "a refused address is never read";
}

TEST(StudioOpen, ATargetOpensItsStudioPageOnTheNodeAndTheWorkbenchTakesAnyTarget) {
  Desktop desk;
  std::set<std::string> served = {"/world-lab.html", "/3d-studio.html", "/image-studio.html",
                                  "/build-center.html"};
  const StudioOpenDeps deps{.port = 4321,
                            .serves = [&](const std::string& path) { return served.contains(path); },
                            .open = desk.opener()};
  struct Case {
    const char* target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"World Lab", "Opened http://127.0.0.1:4321/world-lab.html in the browser"},
      {" 3d_studio ", "Opened http://127.0.0.1:4321/3d-studio.html in the browser"},
      {"IMAGE-STUDIO", "Opened http://127.0.0.1:4321/image-studio.html in the browser"},
      {"", "Error: target is required"},
      {"   ", "Error: target is required"},
      {"browser",
       "Error: this node does not serve the browser page (browser-studio.html). Nothing was opened."},
      {"photoshop",
       "Error: no studio app is called \"photoshop\"; name one of world-lab, 3d-studio, image-studio, "
       "video-studio, code-studio, notes, files, build-center, settings. Nothing was opened."},
  };
  for (const Case& c : cases) {
    desk.opened.clear();
    EXPECT_EQ(run_open_studio_app_tool(deps, c.target), c.answer) << c.target;
    EXPECT_EQ(desk.opened.size(), c.answer.starts_with("Opened") ? 1u : 0u) << c.target;
  }

  desk.opened.clear();
  EXPECT_EQ(run_open_rarerorid_tool(deps, "  "),
            "Opened http://127.0.0.1:4321/build-center.html in the browser");
  EXPECT_EQ(run_open_rarerorid_tool(deps, " my site/v2 "),
            "Opened http://127.0.0.1:4321/build-center.html?target=my%20site%2Fv2 in the browser");
  EXPECT_EQ(desk.opened.size(), 2u);
  served.clear();
  EXPECT_EQ(run_open_rarerorid_tool(deps, ""),
            "Error: this node does not serve the workbench page (build-center.html). Nothing was opened.");
  EXPECT_EQ(desk.opened.size(), 2u);
}

}  // namespace
}  // namespace sivo::operator_
