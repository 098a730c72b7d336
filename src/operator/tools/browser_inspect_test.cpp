// browser_inspect over real files and a real interpreter: the screens in front of it (a refused
// web address, a local page outside the workspace), the static reading when no Python can run,
// and the honest failure of a Python without Playwright.
#include "operator/tools/browser_inspect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Inspect {
  sivo::testing::TempDir dir;
  fs::path work = dir.path() / "work";
  BrowserInspectServices s;
  Inspect() {
    fs::create_directories(work);
    s.script_dir = dir.path() / "tmp";
    s.screen_url = [](std::string_view url) -> std::expected<ScreenedUrl, std::string> {
      return std::unexpected("private address refused: " + std::string(url));
    };
    s.resolve_path = [this](std::string_view path) -> Result<fs::path> {
      const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : work / path;
      const fs::path normal = p.lexically_normal();
      if (!normal.string().starts_with(work.string() + "/"))
        return fail("outside the workspace: " + normal.string());
      return normal;
    };
  }
  fs::path put(const std::string& name, const std::string& text) {
    const fs::path p = work / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
};

TEST(BrowserInspect, TargetsAreScreenedBeforeAnythingRuns) {
  Inspect t;
  t.s.python = "/nonexistent/python3";
  EXPECT_EQ(run_browser_inspect_tool(t.s, "http://10.0.0.1/admin"),
            "Error: browser target blocked: private address refused: http://10.0.0.1/admin");
  const std::string outside = run_browser_inspect_tool(t.s, "file:///etc/passwd");
  EXPECT_TRUE(outside.starts_with("Error: browser target blocked: outside the workspace")) << outside;
  EXPECT_FALSE(fs::exists(t.s.script_dir / "sivo_browser_inspect.py")) << "nothing was staged";
}

TEST(BrowserInspect, WithoutPythonALocalPageIsReadForItsStructure) {
  Inspect t;
  t.s.python = "/nonexistent/python3";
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

TEST(BrowserInspect, APythonWithoutPlaywrightSaysSoAndDoesNotFallBack) {
  if (std::system("python3 -c 'import playwright' >/dev/null 2>&1") == 0)
    GTEST_SKIP() << "this machine has Playwright for Python";
  Inspect t;
  t.put("index.html", "<html><body>hi</body></html>");
  const std::string out = run_browser_inspect_tool(t.s, "index.html");
  EXPECT_TRUE(out.starts_with("browser_inspect failed: playwright unavailable: ")) << out;
  EXPECT_TRUE(fs::exists(t.s.script_dir / "sivo_browser_inspect.py"));
}

}  // namespace
}  // namespace sivo::operator_
