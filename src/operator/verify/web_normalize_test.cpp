#include "operator/verify/web_normalize.h"

#include <gtest/gtest.h>

#include "operator/testing/snake_pages.h"

namespace sivo::operator_::verify {
namespace {

TEST(WebNormalize, RulesRewriteWhatTheirFailureNames) {
  struct Case {
    const char* name;
    std::string page, failure, expected, note;
  };
  const std::vector<Case> cases = {
      {"doctype", "  doctype html><html><body>x</body></html>", "",
       "  <!DOCTYPE html><html><body>x</body></html>", "repaired malformed leading <!DOCTYPE html>"},
      {"duplicate include",
       "<html><script src=\"lib/game.js\"></script><script src=\"lib/game.js\"></script></html>", "",
       "<html><script src=\"lib/game.js\"></script></html>",
       "removed duplicate top-level JS declarations/imports and duplicate script includes"},
      {"canvas guard",
       "<html><script>\nif (!(c instanceof HTMLCanvasElement)) return;\nlet a = 1;\n</script></html>", "",
       "<html><script>\nlet a = 1;\n</script></html>", "replaced illegal top-level canvas guard returns"},
      {"canvas mount",
       "<html><body><script>\nconst c = document.getElementById('game');\nconst g = "
       "c.getContext('2d');\n</script></body></html>",
       "TypeError: Cannot read properties of null (reading 'getContext')",
       "<html><body>\n<canvas id=\"game\" width=\"800\" height=\"600\"></canvas><script>\nconst c = "
       "document.getElementById('game');\nconst g = c.getContext('2d');\n</script></body></html>",
       "ensured a canvas mount container exists"},
      {"module", "<html><script>\nimport x from './x.js';\nx();\n</script></html>",
       "SyntaxError: Cannot use import statement outside a module",
       "<html><script type=\"module\">\nimport x from './x.js';\nx();\n</script></html>",
       "marked import-bearing scripts as type=module"},
      {"dead control", testing::faulty_snake_page(), "visible_control_no_effect: clicked Start",
       testing::snake_page(testing::kSnakeUnthrottledLoop,
                           "window.__sivoActions && window.__sivoActions.start()"),
       "rewired inline handlers to the window.__sivoActions object contract"},
  };
  for (const auto& c : cases) {
    const NormalizedArtifact out = normalize_web_artifact(c.page, c.failure);
    EXPECT_TRUE(out.changed) << c.name;
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(out.notes, std::vector<std::string>{c.note}) << c.name;
  }
}

// The clean-up of a spliced page needs no failure: it mends the import map's addon folder and
// the duplicate include, and leaves a clean page as it is.
TEST(WebNormalize, ASplicedPageGetsTheCleanUpsThatNeedNoFailure) {
  const std::string page =
      "<html><head><script type=\"importmap\">{\"imports\":{\"three\":\"https://unpkg.com/three@0.160.0/build/"
      "three.module.js\"}}</script></head><body><script src=\"lib/game.js\"></script><script "
      "src=\"lib/game.js\"></script>\n<script type=\"module\">\nimport { OrbitControls } from "
      "'three/addons/controls/OrbitControls.js';\n</script>\n</body></html>\n";
  const NormalizedArtifact cleaned = post_splice_cleanup(page);
  EXPECT_TRUE(cleaned.changed);
  EXPECT_EQ(cleaned.notes,
            (std::vector<std::string>{"repaired Three.js import map addon base URL",
                                      "removed duplicate top-level JS declarations/imports and duplicate script "
                                      "includes"}));
  EXPECT_NE(cleaned.text.find("\"three/addons/\": \"https://unpkg.com/three@0.160.0/examples/jsm/\""),
            std::string::npos)
      << cleaned.text;
  EXPECT_EQ(cleaned.text.find("lib/game.js"), cleaned.text.rfind("lib/game.js"));
  const NormalizedArtifact again = post_splice_cleanup(cleaned.text);
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.notes.empty());
  EXPECT_EQ(again.text, cleaned.text);
}

TEST(WebNormalize, PagesNeedingNothingAreLeftAlone) {
  for (const std::string& page :
       {std::string("<!DOCTYPE html><html><body><script>let a = 1;</script></body></html>"),
        std::string(
            "<html><script src=\"lib/game.mjs\"></script><script src=\"lib/game.mjs\"></script></html>"),
        std::string("<html><script>\n  if (!(c instanceof HTMLCanvasElement)) return;\n</script></html>"),
        testing::repaired_snake_page()}) {
    const NormalizedArtifact out = normalize_web_artifact(page, "");
    EXPECT_FALSE(out.changed) << page;
    EXPECT_EQ(out.text, page);
    EXPECT_TRUE(out.notes.empty());
  }
}

TEST(WebNormalize, ARewriteThatWouldBreakAParsingScriptIsUndone) {
  // The contract rewrite of this handler would leave a stray brace: the script keeps its text.
  const std::string page =
      "<html><script>\nwindow.__sivoActions = function() { if (a) { return actions; }; return null; "
      "};\n</script></html>";
  const NormalizedArtifact out = normalize_web_artifact(page, "dead control");
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(out.text, page);
  EXPECT_EQ(out.notes,
            std::vector<std::string>{"reverted unsafe JS normalization (would have broken syntax)"});

  const std::string before = "<html><script>\nlet a = window.__actions;\n</script></html>";
  const std::string broken = "<html><script>\nlet a = ;\n</script></html>";
  auto [restored, any] = restore_broken_scripts(before, broken);
  EXPECT_TRUE(any);
  EXPECT_EQ(restored, before);
  auto [kept, none] = restore_broken_scripts(broken, before);
  EXPECT_FALSE(none);
  EXPECT_EQ(kept, before);
}

TEST(WebNormalize, InlineScriptsAreListedWithoutSourcesMapsOrData) {
  const std::string page =
      "<script src=\"a.js\"></script><script type=\"importmap\">{}</script><script "
      "type=\"application/json\">{}"
      "</script><script>  </script><script type=module>export {}</script><script>let a;</script>";
  const auto scripts = collect_inline_scripts(page);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_TRUE(scripts[0].module);
  EXPECT_EQ(scripts[0].body, "export {}");
  EXPECT_FALSE(scripts[1].module);
  EXPECT_EQ(page.substr(scripts[1].tag_start, scripts[1].element_end - scripts[1].tag_start),
            "<script>let a;</script>");
}

}  // namespace
}  // namespace sivo::operator_::verify
