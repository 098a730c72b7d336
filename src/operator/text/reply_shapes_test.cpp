#include "operator/text/reply_shapes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(ReplyShapes, Demands) {
  struct Case {
    const char* request;
    bool path_only;
    bool directory;
    bool verbatim;
  };
  const Case cases[] = {
      {"Create /tmp/out/report.md and reply with the exact file path only", true, false, true},
      {"Make a folder /tmp/site and respond with the exact directory path", true, true, true},
      {"reply with the exact path", true, false, true},
      {"what is the exact path of the file", false, false, true},
      {"Print the file exactly", false, false, true},
      {"make a page", false, false, false},
      {"make a page\n\n[Recent path hints] reply with the exact path", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asks_for_path_only_reply(c.request), c.path_only) << c.request;
    EXPECT_EQ(asks_for_directory_path(c.request), c.directory) << c.request;
    EXPECT_EQ(asks_for_verbatim_reply(c.request), c.verbatim) << c.request;
  }
}

TEST(ReplyShapes, PathOnlyReply) {
  sivo::testing::TempDir dir;
  const std::string second = (dir.path() / "b.md").string();
  std::ofstream(second) << "x";
  EXPECT_EQ(path_only_reply("Create /tmp/out/report.md and reply with the exact file path only",
                            {"/tmp/out/report.md"}, {}, "/home/u"),
            std::optional<std::string>("/tmp/out/report.md"));
  EXPECT_EQ(path_only_reply("Make a folder /tmp/site and respond with the exact directory path",
                            {"/tmp/site/a.html"}, {}, "/home/u"),
            std::optional<std::string>("/tmp/site"));
  EXPECT_EQ(path_only_reply("Write /tmp/site/index.html, then respond with the exact directory path", {}, {},
                            "/home/u"),
            std::optional<std::string>("/tmp/site"));
  EXPECT_EQ(path_only_reply("reply with the exact path only", {}, {}, "/home/u"), std::nullopt);
  EXPECT_EQ(path_only_reply("reply with the exact path only", {"/nowhere/a.md", second}, {}, "/home/u"),
            std::optional<std::string>(second))
      << "the first touched path that exists";
  // A parent folder is text with invalid bytes replaced; a chosen file stays as it was recorded.
  EXPECT_EQ(path_only_reply("respond with the exact directory path", {"/tmp/d\xff/a.md"}, {}, ""),
            std::optional<std::string>("/tmp/d\uFFFD"));
  EXPECT_EQ(path_only_reply("Write /srv/s\xfe/i.html, then respond with the exact directory path", {}, {}, ""),
            std::optional<std::string>("/srv/s\uFFFD"));
  EXPECT_EQ(path_only_reply("reply with the exact path only", {"/tmp/d\xff/a.md"}, {}, ""),
            std::optional<std::string>("/tmp/d\xff/a.md"));
  EXPECT_EQ(first_path_mention("save it in ~/notes/a.md.", "/home/u"),
            std::optional<std::string>("/home/u/notes/a.md"));
  // A server's routes are no folders on this machine; a real path after them still is.
  EXPECT_EQ(first_path_mention("a notes board index.html whose backend serves GET /api/notes", ""),
            std::nullopt);
  EXPECT_EQ(first_path_mention("POST /notes then save the page in /srv/site", ""),
            std::optional<std::string>("/srv/site"));
}

TEST(ReplyShapes, ClippingAndLabels) {
  std::string sentence;
  while (sentence.size() < 200) sentence += "word ";
  const std::string clipped = clip_text(sentence, 120);
  EXPECT_TRUE(clipped.ends_with("word…")) << clipped;
  EXPECT_EQ(clip_text(std::string(120, 'a'), 120), std::string(120, 'a'));
  EXPECT_EQ(clip_text(std::string(300, 'b'), 90), std::string(90, 'b') + "…");
  // Any white space is a word boundary, an ideographic space included.
  EXPECT_EQ(clip_text(std::string(100, 'a') + "\u3000" + std::string(50, 'b'), 120), std::string(100, 'a') + "…");
  EXPECT_EQ(short_path_label("C:\\work\\site\\index.html"), "index.html");
  EXPECT_EQ(short_path_label("/a/b/"), "b");
  EXPECT_EQ(shorten_path_words("C:\\work\\site\\index.html"), "index.html");
  EXPECT_EQ(shorten_path_words("plain"), "plain");
  EXPECT_EQ(tidy_detail_text(" opens in the browser... "), "opens in the browser");
}

TEST(ReplyShapes, VerificationAccount) {
  const json report = {
      {"verification",
       {{{"label", "`render`"}, {"ok", true}, {"detail", "opened C:\\work\\site\\index.html fine"}},
        {{"label", ""}, {"ok", true}},
        {{"label", "play"}, {"ok", "true"}}}}};
  const auto summary = collect_verification_lines(" done ", {"site/index.html", "site/index.html"}, report);
  ASSERT_EQ(summary.checks.size(), 2u);
  EXPECT_EQ(summary.summary, "done");
  EXPECT_EQ(render_verification_summary(summary, true),
            "files: index.html\nchecks:\n  [ok] render - opened index.html fine\n  [x] play");
  EXPECT_EQ(render_verification_summary(summary, false), "files: index.html");
  const auto bare = collect_verification_lines("", {"site/index.html"}, std::nullopt);
  EXPECT_EQ(render_verification_summary(bare, true), "files: index.html\nchecks:\n  [?] index.html");
  EXPECT_EQ(render_verification_summary(collect_verification_lines("", {}, std::nullopt), false), "");
  // A detail in a script written without spaces keeps its words; only white space splits it.
  const json written = {{"verification", {{{"label", "render"}, {"ok", true}, {"detail", "页面正常 /srv/a/页面.html"}}}}};
  EXPECT_EQ(render_verification_summary(collect_verification_lines("", {}, written), true),
            "checks:\n  [ok] render - 页面正常 页面.html");
}

// A check the run started on its pages and could not run is an open check of its own; it neither
// repeats a check the report already names nor leaves room for the per-file fallback.
TEST(ReplyShapes, ChecksThatCouldNotRunStandOpenOnTheAccount) {
  struct Case {
    const char* name;
    std::optional<json> report;
    std::vector<std::string> unran;
    std::string card;
  };
  const json report = {{"verification", {{{"label", "Browser Check"}, {"ok", true}}}}};
  const std::vector<Case> cases = {
      {"no report: the kinds replace the per-file checks",
       std::nullopt,
       {" browser check ", "page check", "browser check", "  "},
       "files: index.html\nchecks:\n  [?] browser check\n  [?] page check"},
      {"a kind the report names is not added again",
       report,
       {"browser check", "play-test"},
       "files: index.html\nchecks:\n  [ok] Browser Check\n  [?] play-test"},
      {"no kinds: the per-file fallback", std::nullopt, {}, "files: index.html\nchecks:\n  [?] index.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_verification_summary(
                  collect_verification_lines("", {"site/index.html"}, c.report, c.unran), true),
              c.card)
        << c.name;
}

}  // namespace
}  // namespace sivo::operator_
