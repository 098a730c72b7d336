// The completion shortfalls of a page against what the run recorded of its request, on small
// pages and real picture files beside them; and the local assets a page points at that are missing.
#include "operator/verify/completion_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::verify {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSubstantial = "substantial complete artifact";
constexpr const char* kRenderer = "real 3D renderer (Three.js/WebGL or equivalent)";
constexpr const char* kActable = "any way for a person to act on it - no event listener, handler or control";
constexpr const char* kMoving =
    "anything that keeps it moving once it starts - no animation loop and no timer";

TEST(CompletionChecks, TheReadsYesAnswersNeedTheirMarkers) {
  struct Case {
    const char* name;
    std::string page;
    CompletionFacts facts;
    std::vector<std::string> shortfalls;
  };
  const std::string small = "<html><body><p>Hi</p></body></html>";
  const std::vector<Case> cases = {
      {"no read: nothing asked", small, {}, {}},
      {"whole project, 11999 bytes", std::string(11999, 'x'), {.whole_project = true}, {kSubstantial}},
      {"whole project, 12000 bytes", std::string(12000, 'x'), {.whole_project = true}, {}},
      {"3D without a renderer", small, {.real_time_3d = true}, {kRenderer}},
      {"3D with WebGLRenderer in mixed case",
       "<script>new THREE.WebGLRenderer()</script>",
       {.real_time_3d = true},
       {}},
      {"interactive with nothing to act on", small, {.interactive = true}, {kActable}},
      {"interactive with a button", "<button>Go</button>", {.interactive = true}, {}},
      {"moving without a loop", small, {.keeps_moving = true}, {kMoving}},
      {"moving with keyframes", "<style>@keyframes spin{}</style>", {.keeps_moving = true}, {}},
      {"all at once, sorted",
       small,
       {.real_time_3d = true, .interactive = true, .keeps_moving = true},
       {kActable, kMoving, kRenderer}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_completion_shortfalls(c.page, "index.html", c.facts), c.shortfalls) << c.name;
}

TEST(CompletionChecks, PromisedFeaturesAreFoundByTheirStems) {
  EXPECT_EQ(promise_stems("a scoreboard with lives"), (std::vector<std::string>{"score", "lives"}));
  EXPECT_TRUE(promise_stems("the grid and a cell").empty());
  CompletionFacts facts{
      .expected_features = {"a scoreboard with lives", "pause menu", "the grid", "high scores"}};
  // "lives" is on the page; "pause menu" is not; stop words only: present; "high scores" is
  // present through "score".
  EXPECT_EQ(list_completion_shortfalls("<p>Lives: 3</p><p>Score</p>", "index.html", facts),
            std::vector<std::string>{"promised at the start of this run: pause menu"});
}

TEST(CompletionChecks, EachSubjectNeedsItsOwnPictureThatDiffers) {
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "images");
  std::ofstream(dir.path() / "images" / "a.png", std::ios::binary) << "png-a";
  std::ofstream(dir.path() / "images" / "b.png", std::ios::binary) << "png-b";
  std::ofstream(dir.path() / "images" / "c.png", std::ios::binary) << "png-a";
  const fs::path page = dir.path() / "index.html";
  const CompletionFacts three{.picture_subjects = {"cat", "dog", "owl"}};
  // One picture written three ways: three references, one file.
  EXPECT_EQ(
      list_completion_shortfalls(
          R"x(<img src="images/a.png"><img src="./images/a.png"><img src='images/a.png?v=2'>)x", page, three),
      std::vector<std::string>{"3 pictures that actually differ (found 1)"});
  // Remote, data and fragment references never count; a script string does.
  EXPECT_EQ(
      list_completion_shortfalls(R"x(<img src="https://x.test/a.png"><img src="data:image/png;base64,AA==">
<a href="#top">top</a><script>const pics = ["images/b.png"];</script><div style="background:url('images/c.png')">)x",
                                 page, three),
      (std::vector<std::string>{"3 pictures that actually differ (found 2)",
                                "3 separate pictures, one per thing asked for (the page points at 2)"}));
  EXPECT_TRUE(list_completion_shortfalls(R"x(<img src="images/a.png"><img src="images/b.png">)x", page,
                                         {.picture_subjects = {"cat", "dog"}})
                  .empty());
  // One subject: no picture checks.
  EXPECT_TRUE(list_completion_shortfalls("<p>no pictures</p>", page, {.picture_subjects = {"cat"}}).empty());
}

TEST(CompletionChecks, MissingLocalAssetsAreListedAsWritten) {
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "assets");
  std::ofstream(dir.path() / "assets" / "hero.png") << "png";
  const fs::path page = dir.path() / "index.html";
  const std::string html =
      R"x(<img src="assets/hero.png"><img src="./assets/missing.png?x=1"><link href='images/site.css'>)x"
      R"x(<div style="background: url( 'assets/bg.jpg' )"></div><img src="/assets/abs.png"><img src="other/x.png">)x"
      R"x(<a href="https://x.test/assets/y.png">y</a><a href="#assets">z</a>)x";
  EXPECT_EQ(missing_local_asset_references(html, page),
            (std::vector<std::string>{"./assets/missing.png?x=1", "assets/bg.jpg", "images/site.css"}));
  EXPECT_TRUE(missing_local_asset_references(R"x(<img src="assets/hero.png">)x", page).empty());
}

TEST(CompletionChecks, ReferencesAreCleanedAndJudged) {
  EXPECT_EQ(clean_asset_reference("  ./images/a.png?v=2#x "), "images/a.png");
  for (const char* local : {"a.png", "./img/B.JPG", "pics/c.svg?x"})
    EXPECT_TRUE(is_local_picture_reference(local)) << local;
  for (const char* other :
       {"", "#top", "https://x.test/a.png", "data:image/png;base64,AA", "a.txt", "mailto:a@b.png"})
    EXPECT_FALSE(is_local_picture_reference(other)) << other;
  // The insides of url( ... ): trimmed, then every double and then every single quote at either end
  // dropped, with no trim after; an empty inside is kept.
  std::vector<std::string> urls;
  collect_css_url_references("a{background:url( \"\"a.png\"\" )} b{x:url(' b.png ')} c{x:url()} d{x:url(\"'c.png'\")}",
                             urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"a.png", " b.png ", "", "c.png"}));
}

}  // namespace
}  // namespace sivo::operator_::verify
