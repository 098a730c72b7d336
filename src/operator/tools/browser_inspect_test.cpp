// browser_inspect over real files and the real probe runner: the screens in front of it (a refused
// web address, a local page outside the workspace), and the static reading of a local page when no
// browser can run (no runner, no node program, no playwright-core beside it). Chromium's own
// reading is shown through the built binary (the kernel's evidence after a page write).
#include "operator/tools/browser_inspect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A screen that refuses every address, as the node's refuses a private one.
class RefusingScreen final : public UrlScreen {
 public:
  std::expected<ScreenedUrl, std::string> screen(std::string_view url) const override {
    return std::unexpected("private address refused: " + std::string(url));
  }
};

// A screen that passes every address as example.com's.
class PassingScreen final : public UrlScreen {
 public:
  std::expected<ScreenedUrl, std::string> screen(std::string_view url) const override {
    return ScreenedUrl{.url = std::string(url), .scheme = "https", .host = "example.com", .port = 443};
  }
};

struct Inspect {
  sivo::testing::TempDir dir;
  fs::path work = dir.path() / "work";
  BrowserInspectServices s;
  Inspect() {
    fs::create_directories(work);
    s.screen = std::make_shared<RefusingScreen>();
    s.resolve_path = [this](std::string_view path) -> Result<fs::path> {
      const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : work / path;
      const fs::path normal = p.lexically_normal();
      if (!normal.string().starts_with(work.string() + "/"))
        return fail("outside the workspace: " + normal.string());
      return normal;
    };
  }
  fs::path put(const std::string& name, const std::string& text) {
    return operator_::testing::put_file(work / name, text);
  }
};

TEST(BrowserInspect, TargetsAreScreenedBeforeAnythingRuns) {
  Inspect t;
  // A blank target says what the tool takes.
  for (const char* blank : {"", "   "})
    EXPECT_EQ(run_browser_inspect_tool(t.s, blank),
              "Error: browser_inspect requires a url (http(s) URL or local file path).");
  EXPECT_EQ(run_browser_inspect_tool(t.s, "http://10.0.0.1/admin"),
            "Error: browser target blocked: private address refused: http://10.0.0.1/admin");
  const std::string outside = run_browser_inspect_tool(t.s, "file:///etc/passwd");
  EXPECT_TRUE(outside.starts_with("Error: browser target blocked: outside the workspace")) << outside;
  // A screened web address with no browser to open it is an error, never a guess.
  t.s.screen = std::make_shared<PassingScreen>();
  EXPECT_EQ(run_browser_inspect_tool(t.s, "https://example.com/"),
            "Error: static_inspect could not read 'https://example.com/'. No browser is available on this "
            "device, so pass a local file path to inspect.");
}

TEST(BrowserInspect, WithoutABrowserALocalPageIsReadForItsStructure) {
  Inspect t;
  t.put("img/ok.png", "x");
  t.put("index.html",
        "<html><body><img src=\"img/logo.png\"><img src=\"img/ok.png\"><a href=\"#top\">t</a>"
        "<script>document.getElementById('board'); if (x) {</script><script>let y = (1;</body></html>");
  const json out = json::parse(run_browser_inspect_tool(t.s, "file://" + (t.work / "index.html").string()));
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["mode"], "static_no_browser");
  EXPECT_EQ(out["problems"],
            json::array({"2 <script> open vs 1 </script> close \u2014 a script block is unclosed",
                         "script braces unbalanced by 1", "referenced local file(s) not found: img/logo.png",
                         "script uses element id(s) absent from the markup: board"}))
      << out.dump(2);
  EXPECT_TRUE(out["summary"].get<std::string>().starts_with("STATIC CHECK FOUND PROBLEMS"));

  t.put("clean.html",
        "<html><body><button id=\"go\">Go</button><script>document.getElementById(\"go\")</script>"
        "</body></html>");
  const json clean = json::parse(run_browser_inspect_tool(t.s, "clean.html"));
  EXPECT_EQ(clean["ok"], true);
  EXPECT_NE(clean["summary"].get<std::string>().find("1 <script> block(s), buttons=1, inputs=0, canvas=0"),
            std::string::npos)
      << clean;
  EXPECT_TRUE(
      run_browser_inspect_tool(t.s, "missing.html").starts_with("Error: static_inspect could not read"));
}

// Each way the probe cannot open a browser reads the page for its structure, and leaves nothing
// of the probe behind in the node's temporary folder.
TEST(BrowserInspect, AProbeThatCannotOpenABrowserFallsBackToTheStructure) {
  Inspect t;
  t.put("index.html", "<html><body><button id=\"go\">Go</button></body></html>");
  const fs::path temp = t.dir.path() / "tmp";
  fs::create_directories(temp);
  fs::permissions(temp, fs::perms::owner_all);
  struct Case {
    const char* name;
    fs::path node;
    fs::path modules;
  } const cases[] = {
      {"no node program", "/nonexistent/node", t.dir.path() / "node_modules"},
      {"no playwright-core beside node", find_program("node", ProcessEnv::instance()).value_or("node"),
       t.dir.path() / "node_modules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verify::BrowserProbeConfig config;
    config.node = c.node;
    config.modules_dir = c.modules;
    config.temp_root = temp;
    verify::BrowserProbes probes(config);
    t.s.probes = &probes;
    const json out = json::parse(run_browser_inspect_tool(t.s, "index.html"), nullptr, false);
    EXPECT_EQ(out.value("mode", ""), "static_no_browser") << out;
    EXPECT_TRUE(fs::is_empty(temp)) << "the probe's folder is gone";
  }
}

}  // namespace
}  // namespace sivo::operator_
