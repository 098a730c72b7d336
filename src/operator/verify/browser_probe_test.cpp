// Render checks in the real Chromium of the machine, driven by the staged Node script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/testing/local_probes.h"
#include "core/testing/temp_dir.h"
#include "operator/verify/browser_test_config.h"
#include "operator/verify/page_check.h"

namespace sivo::operator_::verify {
namespace {

using sivo::testing::CountingListener;

// Every check runs both ways: through the long-lived verifier and as a one-shot script.
MapEnv service_switch(bool use_service) {
  MapEnv env;
  if (!use_service) env.set("SIVO_DISABLE_PERSISTENT_VERIFIER", "1");
  return env;
}

class BrowserProbeTest : public ::testing::TestWithParam<bool> {
 protected:
  MapEnv env_ = service_switch(GetParam());
  sivo::testing::TempDir data_, site_;
  Verifier verifier_{browser_test_config(data_, std::chrono::milliseconds(300)), env_};

  PageVerdict check(const std::string& name, const std::string& html, bool expect_canvas = false) {
    const auto page = site_.write(name, html);
    RenderProbeRequest request;
    request.path = page;
    request.expect_canvas = expect_canvas;
    return verifier_.check_page_blocking(request);
  }
};

TEST_P(BrowserProbeTest, AGoodPagePassesAndLeavesItsScreenshot) {
  const auto verdict =
      check("index.html",
            "<!doctype html><html><body><h1>Counter</h1><button id=b>0</button>"
            "<script>let n = 0; b.onclick = () => { b.textContent = ++n; };</script></body></html>");
  EXPECT_EQ(verdict.outcome, Verdict::Outcome::passed) << verdict.detail;
  ASSERT_TRUE(verdict.screenshot.has_value());
  EXPECT_EQ(*verdict.screenshot, (site_.path() / "index.html.shot.png").string());
  EXPECT_TRUE(std::filesystem::exists(*verdict.screenshot));
  const auto records = verifier_.records().records_for_task(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ran);
}

// A screenshot the check could not write is not named in its verdict, neither by the browser's
// reply nor by what lies under the screenshot's name (here a folder in the way).
TEST_P(BrowserProbeTest, AScreenshotThatCouldNotBeWrittenIsNotNamed) {
  std::filesystem::create_directories(site_.path() / "index.html.shot.png" / "inside");
  const auto verdict = check("index.html", "<!doctype html><html><body><h1>Counter</h1></body></html>");
  EXPECT_EQ(verdict.outcome, Verdict::Outcome::passed) << verdict.detail;
  EXPECT_FALSE(verdict.screenshot.has_value()) << *verdict.screenshot;
  EXPECT_TRUE(std::filesystem::is_directory(site_.path() / "index.html.shot.png" / "inside"));
}

TEST_P(BrowserProbeTest, APageThatThrowsAtLoadIsRefusedWithItsErrorLine) {
  const auto verdict = check("index.html",
                             "<!doctype html><html><body><h1>Hi</h1>\n<script>\nconst items = [];\n"
                             "items.first.name = 'x';\n</script></body></html>\n");
  ASSERT_EQ(verdict.outcome, Verdict::Outcome::failed) << verdict.detail;
  EXPECT_TRUE(verdict.detail.starts_with("JS errors on load:")) << verdict.detail;
  EXPECT_NE(verdict.detail.find("at line 4"), std::string::npos) << verdict.detail;
  EXPECT_NE(verdict.detail.find("4: items.first.name = 'x';"), std::string::npos) << verdict.detail;
}

// The long-lived verifier names every error entry, one a line, after "JS errors on load:"; the
// one-shot script joins the first three with " | ".
TEST_P(BrowserProbeTest, ThePagesErrorsAreNamedAllByTheServiceAndTheFirstThreeByTheScript) {
  const auto verdict = check("index.html",
                             "<!doctype html><html><body><h1>Hi</h1>\n<script>\nconsole.error('bad1');\n"
                             "console.error('bad2');\nconsole.error('bad3');\nconsole.error('bad4');\n"
                             "</script></body></html>\n");
  ASSERT_EQ(verdict.outcome, Verdict::Outcome::failed) << verdict.detail;
  const bool service = GetParam();
  size_t named = 0;
  for (size_t at = verdict.detail.find("console.error: bad"); at != std::string::npos;
       at = verdict.detail.find("console.error: bad", at + 1))
    ++named;
  EXPECT_EQ(named, service ? 4u : 3u) << verdict.detail;
  EXPECT_TRUE(verdict.detail.starts_with(service ? "JS errors on load:\nconsole.error: bad1"
                                                 : "JS errors on load: console.error: bad1"))
      << verdict.detail;
  EXPECT_NE(verdict.detail.find(service ? "\nconsole.error: bad2" : " | console.error: bad2"), std::string::npos)
      << verdict.detail;
}

TEST_P(BrowserProbeTest, JudgesMissingFilesBlankPagesAndSurfacesAsTheBrowserSeesThem) {
  site_.write("pic-dir/readme.txt", "x");
  const struct {
    const char* html;
    bool expect_canvas;
    Verdict::Outcome status;
    const char* detail_part;
  } cases[] = {
      {"<body><p>hello</p><img src=\"missing.png\" alt=\"x\"></body>", false, Verdict::Outcome::passed, ""},
      {"<body><p>hello</p><script src=\"missing.js?v=2\"></script></body>", false, Verdict::Outcome::failed,
       "resource.error: HTTP 404 loading critical resource"},
      {"<body style=\"background:#fff\"></body>", false, Verdict::Outcome::failed, "essentially blank"},
      {"<body><p>hello</p></body>", true, Verdict::Outcome::failed, "no live drawing surface"},
      {"<body><canvas width=300 height=200></canvas><p>score</p></body>", true, Verdict::Outcome::passed, ""},
      // Drawn by WebGL alone, without a word of text: it throws where the browser has no WebGL and
      // is blank where WebGL draws nothing the screenshot shows.
      {"<body style=\"margin:0;background:#000\"><canvas id=c width=600 height=400></canvas><script>"
       "const gl = c.getContext('webgl'); gl.clearColor(0.9, 0.5, 0.1, 1); gl.clear(gl.COLOR_BUFFER_BIT);"
       "</script></body>",
       true, Verdict::Outcome::passed, ""},
      {"<body><p>Total: ${price}</p></body>", false, Verdict::Outcome::failed,
       "unfilled template placeholder"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto verdict = check("case" + std::to_string(n++) + ".html", c.html, c.expect_canvas);
    EXPECT_EQ(verdict.outcome, c.status) << c.html << "\n" << verdict.detail;
    EXPECT_NE(verdict.detail.find(c.detail_part), std::string::npos) << c.html << "\n" << verdict.detail;
  }
}

TEST_P(BrowserProbeTest, WithoutChromiumTheProbeSaysNotRun) {
  auto config = browser_test_config(data_, std::chrono::milliseconds(0));
  config.chromium = site_.path() / "missing-chromium";
  Verifier verifier(config, env_);
  const auto page = site_.write("index.html", "<body><p>hello</p></body>");
  const auto verdict = verifier.check_page_blocking({.path = page});
  EXPECT_EQ(verdict.outcome, Verdict::Outcome::not_judged);
  EXPECT_NE(verdict.detail.find("chromium could not launch"), std::string::npos) << verdict.detail;
  const auto records = verifier.records().records_for_task(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].ran);
}

TEST_P(BrowserProbeTest, ThePageCannotReachAnyOtherLoopbackPort) {
  CountingListener other;  // stands for the node's own port or a lane's
  const std::string base = "127.0.0.1:" + std::to_string(other.port());
  site_.write(".env", "SECRET=1");
  // Every way a script has of reaching the port; then a check that the served folder's dot-files
  // stay hidden (a served dot-file throws, which fails the page).
  const auto verdict = check(
      "index.html", "<body><p>probe</p><img src=\"http://" + base +
                        "/img.png\" alt=\"\">"
                        "<iframe src=\"http://" +
                        base +
                        "/frame\"></iframe>"
                        "<script>\n"
                        "fetch('http://" +
                        base +
                        "/fetch').catch(() => {});\n"
                        "try { const ws = new WebSocket('ws://" +
                        base +
                        "/ws'); ws.onerror = () => {}; } catch (e) {}\n"
                        "navigator.sendBeacon('http://" +
                        base +
                        "/beacon', 'x');\n"
                        "const x = new XMLHttpRequest(); x.open('GET', 'http://localhost:" +
                        std::to_string(other.port()) +
                        "/xhr');"
                        " x.onerror = () => {}; x.send();\n"
                        "fetch('/.env').then((r) => { if (r.ok) throw new Error('dot-file served'); });\n"
                        "</script></body>");
  EXPECT_EQ(other.accepted(), 0) << "the page reached a loopback port other than its own:\n" << other.seen();
  EXPECT_EQ(verdict.outcome, Verdict::Outcome::passed) << verdict.detail;
}

TEST_P(BrowserProbeTest, ACancelLeavesNoBrowserProcess) {
  Verifier verifier(browser_test_config(data_, std::chrono::milliseconds(60000)), env_);
  const auto page = site_.write("slow.html", "<body><p>settling</p></body>");
  RenderProbeRequest request;
  request.path = page;
  request.cancel = std::make_shared<CancelToken>();
  std::optional<PageVerdict> verdict;
  std::atomic<bool> finished{false};
  std::thread probe([&] {
    verdict = verifier.check_page_blocking(request);
    finished = true;
  });
  // The browser's profile lives in the probe's folder under the private temporary folder.
  const std::string marker = (data_.path() / "tmp").string();
  while (!finished && !sivo::testing::process_with_marker("--user-data-dir=" + marker)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool ended_early = finished;
  request.cancel->cancel();
  probe.join();
  ASSERT_FALSE(ended_early) << "the probe ended before its browser was seen: " << verdict->detail;
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(verdict->outcome, Verdict::Outcome::not_judged) << verdict->detail;
  EXPECT_FALSE(sivo::testing::process_with_marker(marker)) << "a probe process outlived the cancel";
}

INSTANTIATE_TEST_SUITE_P(BothWays, BrowserProbeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "service" : "one_shot"; });

TEST(PersistentVerifierInBrowser, KeepsOneBrowserAndEndsWithItsOwner) {
  sivo::testing::TempDir data, site;
  const MapEnv env;  // the long-lived verifier is on
  const std::string marker = (data.path() / "tmp").string();
  {
    Verifier verifier(browser_test_config(data, std::chrono::milliseconds(0)), env);
    const auto a = site.write("a.html", "<body><p>first</p></body>");
    const auto b = site.write(
        "b.html", "<body><p>second</p><script>throw new Error('second page broke')</script></body>");
    EXPECT_EQ(verifier.check_page_blocking({.path = a}).outcome, Verdict::Outcome::passed);
    const auto pid = verifier.service().service_pid();
    ASSERT_TRUE(pid.has_value());
    const auto second = verifier.check_page_blocking({.path = b});
    EXPECT_EQ(second.outcome, Verdict::Outcome::failed);
    EXPECT_NE(second.detail.find("second page broke"), std::string::npos) << second.detail;
    EXPECT_EQ(verifier.service().service_pid(), pid) << "the second check was answered by the same service";
    EXPECT_TRUE(sivo::testing::process_with_marker(marker));
  }
  EXPECT_FALSE(sivo::testing::process_with_marker(marker)) << "the service outlived its owner";
}

// A service asked to shut down ends with its browser; the next check starts a fresh one, and a
// verifier with no service running has nothing to shut down.
TEST(PersistentVerifierInBrowser, AShutDownServiceEndsAndTheNextCheckStartsAnother) {
  sivo::testing::TempDir data, site;
  const MapEnv env;
  const std::string marker = (data.path() / "tmp").string();
  Verifier verifier(browser_test_config(data, std::chrono::milliseconds(0)), env);
  EXPECT_FALSE(verifier.service().shutdown());
  const auto page = site.write("a.html", "<body><p>first</p></body>");
  ASSERT_EQ(verifier.check_page_blocking({.path = page}).outcome, Verdict::Outcome::passed);
  const auto first = verifier.service().service_pid();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(verifier.service().shutdown());
  EXPECT_FALSE(verifier.service().service_pid().has_value());
  EXPECT_FALSE(sivo::testing::process_with_marker(marker)) << "the service or its browser outlived the shutdown";
  EXPECT_EQ(verifier.check_page_blocking({.path = page}).outcome, Verdict::Outcome::passed);
  const auto second = verifier.service().service_pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace sivo::operator_::verify
