#include "operator/run/deliverable_caveat.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/text/artifact_request_check.h"

namespace sivo::operator_ {
namespace {

using sivo::testing::TempDir;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
constexpr const char* kCaveat = "\n\n\u26a0\ufe0f Check before you use this \u2014 ";

// A checker that wants a button whenever the request names one.
std::optional<std::string> wants_button(std::string_view request, std::string_view text) {
  if (request.find("button") == std::string_view::npos || text.find("<button") != std::string_view::npos)
    return std::nullopt;
  return std::string("a button (<button> missing)");
}

TEST(DeliverableCaveat, PicturesAndTextDeliverablesAreLookedAt) {
  TempDir dir;
  const std::string fake = dir.write("art/hero.png", "<html>not a picture</html>").string();
  const std::string real = dir.write("art/logo.PNG", kPng).string();
  const std::string cut = dir.write("art/cut.png", kPng.substr(0, 10)).string();
  const std::string wave = dir.write("art/sound.webp", std::string("RIFF\0\0\0\0WAVEfmt ", 16)).string();
  const std::string page = dir.write("index.html", "<a href=#>count</a>").string();
  const std::string data = dir.write("data.json", "{}").string();
  const std::string missing = (dir.path() / "gone.png").string();
  struct Case {
    std::vector<std::string> files;
    const char* status;
    std::string summary;  // after
    const char* status_after;
  };
  const Case cases[] = {
      {{fake},
       "done",
       std::string("built") + kCaveat +
           "hero.png is not an image file - it contains text, so it will not open as a picture",
       "partial"},
      {{real, data, missing}, "done", "built", "done"},
      {{cut, wave},
       "done",
       std::string("built") + kCaveat +
           "cut.png is not an image file - it contains text, so it will not open as a picture | sound.webp "
           "is not an "
           "image file - it contains text, so it will not open as a picture",
       "partial"},
      {{page}, "error", std::string("built") + kCaveat + "index.html: a button (<button> missing)", "error"},
      {{}, "done", "built", "done"},
  };
  for (const auto& c : cases) {
    OperatorResult result{
        .summary = "built  \n", .files_changed = c.files, .iterations = 1, .status = c.status};
    add_deliverable_caveat(result, "a page with a button to count", &wants_button);
    EXPECT_EQ(result.summary, c.files.empty() || c.summary == "built" ? "built  \n" : c.summary);
    EXPECT_EQ(result.status, c.status_after);
  }
}

TEST(DeliverableCaveat, APagesScriptIsHeldToTheRequestOnlyWhenNoPageHoldsIt) {
  TempDir dir;
  const std::string script = dir.write("app.js", "let count = 0;\n").string();
  struct Case {
    const char* request;
    bool caveat;
  };
  const Case cases[] = {
      // One file's run of a page built file by file: the page is another step's.
      {"[sivo-single-file] Create the file /w/app.js - Make a page index.html with its script in app.js: a "
       "button to count.",
       false},
      // A request for the page that delivered only its script.
      {"Make a page index.html with its script in app.js: a button to count.", true},
      {"[sivo-single-file] Create the file /w/app.js - a button to count.", true},
  };
  for (const auto& c : cases) {
    OperatorResult result{.summary = "built", .files_changed = {script}, .iterations = 1, .status = "done"};
    add_deliverable_caveat(result, c.request, &wants_button);
    EXPECT_EQ(result.status, c.caveat ? "partial" : "done") << c.request;
    EXPECT_EQ(result.summary.find("app.js: a button (<button> missing)") != std::string::npos, c.caveat)
        << result.summary;
  }
}

TEST(DeliverableCaveat, NothingIsLookedAtWithoutARequestOrAChecker) {
  TempDir dir;
  const std::string page = dir.write("index.html", "<a href=#>count</a>").string();
  OperatorResult result{.summary = "built", .files_changed = {page}, .iterations = 1, .status = "done"};
  add_deliverable_caveat(result, "  ", &wants_button);
  add_deliverable_caveat(result, "a page with a button to count", {});
  EXPECT_EQ(result.summary, "built");
  EXPECT_EQ(result.status, "done");
  EXPECT_TRUE(looks_like_picture(kPng));
  EXPECT_TRUE(looks_like_picture(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)));
  EXPECT_FALSE(looks_like_picture(kPng.substr(0, 11)));
}

// The checker the run's closing uses: a page missing the address the request gave is caveated
// while one that carries it passes.
TEST(DeliverableCaveat, TheNodesCheckerHoldsAPageToTheRequest) {
  TempDir dir;
  const std::string bare = dir.write("bare/index.html", "<html><body><p>Welcome</p></body></html>").string();
  const std::string linked =
      dir.write("linked/index.html", "<html><body><a href=\"https://example.org\">site</a></body></html>")
          .string();
  const ArtifactCheck check = &check_artifact_against_request;
  const std::string request = "make a page index.html that links to https://example.org";
  OperatorResult missing{.summary = "built", .files_changed = {bare}, .iterations = 1, .status = "done"};
  add_deliverable_caveat(missing, request, check);
  EXPECT_NE(missing.summary.find(std::string(kCaveat) + "index.html: "), std::string::npos)
      << missing.summary;
  EXPECT_NE(missing.summary.find("https://example.org"), std::string::npos) << missing.summary;
  EXPECT_EQ(missing.status, "partial");
  OperatorResult carried{.summary = "built", .files_changed = {linked}, .iterations = 1, .status = "done"};
  add_deliverable_caveat(carried, request, check);
  EXPECT_EQ(carried.summary, "built");
  EXPECT_EQ(carried.status, "done");
  // The page's own script is part of the page: it is not held to the request by itself, but a
  // script delivered without a page is.
  const std::string script = dir.write("linked/app.js", "document.title = 'site';\n").string();
  OperatorResult site{
      .summary = "built", .files_changed = {linked, script}, .iterations = 1, .status = "done"};
  add_deliverable_caveat(site, request, check);
  EXPECT_EQ(site.summary, "built");
  EXPECT_EQ(site.status, "done");
  OperatorResult alone{.summary = "built", .files_changed = {script}, .iterations = 1, .status = "done"};
  add_deliverable_caveat(alone, request, check);
  EXPECT_NE(alone.summary.find(std::string(kCaveat) + "app.js: "), std::string::npos) << alone.summary;
  EXPECT_EQ(alone.status, "partial");
}

}  // namespace
}  // namespace sivo::operator_
