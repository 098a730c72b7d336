#include "operator/verify/render_probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "operator/verify/page_check.h"

namespace sivo::operator_::verify {
namespace {

std::string lines_before(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "<!-- line " + std::to_string(i) + " -->\n";
  return out;
}

TEST(InlineScriptFailure, ReportsTheFileLineAndTheRegionAroundIt) {
  // The script body starts on line 40 (right after the tag on line 39); its third line is broken.
  const std::string page =
      lines_before(38) + "<script>\nconst a = 1;\nconst b = 2;\nconst c = ;\n</script>\n" + lines_before(10);
  const auto failure = inline_script_failure(page, "check");
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("SyntaxError ")) << *failure;
  EXPECT_NE(failure->find(" at line 42: const c = ;\nSource region:\n37: "), std::string::npos) << *failure;
  EXPECT_NE(failure->find("\n42: const c = ;\n"), std::string::npos) << *failure;
  EXPECT_TRUE(failure->ends_with("\n47: <!-- line 4 -->")) << *failure;
}

TEST(InlineScriptFailure, OnlyInlineScriptElementsAreChecked) {
  const char* passing[] = {
      "<script src=\"app.js\">this is not javascript</script>",
      "<script type=\"importmap\">{ \"imports\": { } } not js</script>",
      "<scripts>not js at all (</scripts><script-x>also ( not</script-x>",
      "<script>   \n  </script>",
      "<SCRIPT type=module>import './a.js';\nconst x = 1;</SCRIPT>",
  };
  for (const char* page : passing) EXPECT_EQ(inline_script_failure(page, "check"), std::nullopt) << page;
  // The second script is the broken one: the first that parses does not hide it.
  const auto failure =
      inline_script_failure("<script>let a = 1;</script>\n<script>\nlet b = (;\n</script>", "check");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(" at line 3: let b = (;"), std::string::npos) << *failure;
}

TEST(ReadRenderProbeReply, ReadsTheVerdictAndTheScreenshot) {
  sivo::testing::TempDir dir;
  const auto page = dir.write("index.html", "<p>x</p>");
  const auto without_shot = dir.write("other.html", "<p>y</p>");
  dir.write("index.html.shot.png", "png");
  const struct {
    const char* reply;
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"ok": true, "detail": "renders real content"})", std::nullopt},
      {R"({"ok": false, "detail": "JS errors on load: boom"})", "JS errors on load: boom"},
      {R"({"ok": false})", "the page failed to render"},
      {R"({})", "render could not be verified (no result signal)"},
      {R"({"ok": "yes"})", "render could not be verified (no result signal)"},
  };
  for (const auto& c : cases) {
    const auto outcome = read_render_probe_reply(nlohmann::json::parse(c.reply), page);
    EXPECT_EQ(outcome.failure, c.failure) << c.reply;
    EXPECT_EQ(outcome.screenshot_path, page.string() + ".shot.png") << c.reply;
    EXPECT_EQ(outcome.probe_error, std::nullopt);
  }
  const auto given = read_render_probe_reply(
      nlohmann::json::parse(R"({"ok": true, "screenshot_path": " /x.png "})"), without_shot);
  EXPECT_EQ(given.screenshot_path, "/x.png");
  EXPECT_EQ(read_render_probe_reply(nlohmann::json::parse(R"({"ok": true})"), without_shot).screenshot_path,
            std::nullopt);
}

TEST(ReadRenderProbeReply, OnlyACleanRenderWithBothMeasuresCarriesItsRichness) {
  sivo::testing::TempDir dir;
  const auto page = dir.write("index.html", "<p>x</p>");
  const struct {
    const char* reply;
    std::optional<std::pair<double, double>> richness;
  } cases[] = {
      {R"({"ok": true, "lit": 0.5, "std": 42.5})", std::pair{0.5, 42.5}},
      {R"({"ok": true, "lit": 0, "std": 0})", std::pair{0.0, 0.0}},
      {R"({"ok": true, "lit": -1, "std": -1})", std::nullopt},
      {R"({"ok": true, "lit": 0.5})", std::nullopt},
      {R"({"ok": true, "lit": "0.5", "std": 3})", std::nullopt},
      {R"({"ok": false, "detail": "blank", "lit": 0.5, "std": 3})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto outcome = read_render_probe_reply(nlohmann::json::parse(c.reply), page);
    EXPECT_EQ(outcome.richness, c.richness) << c.reply;
    EXPECT_EQ(page_verdict(outcome).richness, c.richness) << c.reply;
  }
}

TEST(PageVerdict, ANotRunProbeNeverPasses) {
  EXPECT_EQ(page_verdict(render_probe_unavailable("no browser")).outcome, Verdict::Outcome::not_judged);
  EXPECT_EQ(page_verdict(render_probe_unavailable("no browser")).detail, "no browser");
  RenderProbeOutcome failed;
  failed.failure = "JS errors on load: x";
  EXPECT_EQ(page_verdict(failed).outcome, Verdict::Outcome::failed);
  EXPECT_EQ(page_verdict(failed).detail, "JS errors on load: x");
  EXPECT_EQ(page_verdict(RenderProbeOutcome{}).outcome, Verdict::Outcome::passed);
  EXPECT_STREQ(page_outcome_name(Verdict::Outcome::not_judged), "not run");
}

TEST(PersistentVerifier, TheSwitchTakesOneOrTrueAsWritten) {
  const struct {
    const char* value;
    bool disabled;
  } cases[] = {{"1", true}, {"TRUE", true}, {"true", true}, {" 1", false}, {"yes", false}, {"0", false}};
  for (const auto& c : cases) {
    MapEnv env{{"SIVO_DISABLE_PERSISTENT_VERIFIER", c.value}};
    EXPECT_EQ(persistent_verifier_disabled(env), c.disabled) << '"' << c.value << '"';
  }
  EXPECT_FALSE(persistent_verifier_disabled(MapEnv{}));
}

// A probe configuration whose browser does not exist: anything that reaches the browser check
// comes back "not run".
BrowserProbeConfig config_without_browser(const sivo::testing::TempDir& dir) {
  auto config = browser_probe_config(ProcessEnv::instance(), dir.path(), built_modules_dir());
  EXPECT_TRUE(config.has_value());
  config->chromium = dir.path() / "no-such-chromium";
  config->render_settle = std::chrono::milliseconds(0);
  return *config;
}

TEST(RenderProbe, TheRequestSpecificsGateFailsATaskAtMostTwice) {
  sivo::testing::TempDir dir;
  const auto page = dir.write("site/index.html", "<h1>Bakery</h1>");
  Verifier verifier(config_without_browser(dir));
  int asked = 0;
  RenderProbeRequest request;
  request.path = page;
  request.request_text = "a bakery page with prices";
  request.task_key = 42;
  request.request_specifics = [&asked](std::string_view, std::string_view) -> std::optional<std::string> {
    ++asked;
    return "add the prices the user asked for";
  };
  EXPECT_EQ(verifier.render_probe().run_blocking(request).failure, "add the prices the user asked for");
  EXPECT_EQ(verifier.render_probe().run_blocking(request).failure, "add the prices the user asked for");
  const auto third = verifier.render_probe().run_blocking(request);
  EXPECT_EQ(third.failure, std::nullopt);
  ASSERT_TRUE(third.probe_error.has_value()) << "the third render goes to the browser, which is missing here";
  EXPECT_EQ(asked, 3);
  // Another task has its own count.
  request.task_key = 43;
  EXPECT_EQ(verifier.render_probe().run_blocking(request).failure, "add the prices the user asked for");
  const auto records = verifier.records().records_for_task(42);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].ran);
  EXPECT_FALSE(records[2].ran) << "a probe that did not run is recorded as not run";
}

TEST(RenderProbe, ABrokenInlineScriptIsRefusedBeforeAnyBrowserStarts) {
  sivo::testing::TempDir dir;
  const auto page =
      dir.write("index.html", "<html><body>\n<script>\nfunction go( {\n}\n</script></body></html>\n");
  Verifier verifier(config_without_browser(dir));
  const auto verdict = verifier.check_page_blocking({.path = page});
  EXPECT_EQ(verdict.outcome, Verdict::Outcome::failed);
  EXPECT_NE(verdict.detail.find("at line 3: function go( {"), std::string::npos) << verdict.detail;
}

}  // namespace
}  // namespace sivo::operator_::verify
