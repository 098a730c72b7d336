#include "operator/verify/page_quality.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

ProcessOutcome printed(std::string out, int exit_code = 0, std::string err = "") {
  ProcessOutcome ran;
  ran.out = std::move(out);
  ran.err = std::move(err);
  ran.exit_code = exit_code;
  return ran;
}

TEST(ReadPageQualityOutput, FindsTheReportLineOrSaysWhyThereIsNone) {
  const struct {
    std::string out;
    int exit_code;
    std::optional<std::string> unavailable;
  } cases[] = {
      {"starting\n{\"not\": \"a report\"}\n{\"ok\": true, \"pages\": []}\nbye\n", 0, std::nullopt},
      {"no json here at all\n", 0, "the page-check probe printed no result that could be read"},
      {"{\"ok\": false, \"unavailable\": \"no page was passed to the checker\"}", 0,
       "no page was passed to the checker"},
      {"{\"ok\": false}", 0, "the page-check probe reported no result"},
      {"log line\n{\"ok\": false, \"unavailable\": 3}", 0, "the page-check probe reported no result"},
      {"oops\n", 7, "the page-check probe exited 7 (last stdout: oops; stderr tail: boom)"},
  };
  for (const auto& c : cases) {
    const auto report = read_page_quality_output(printed(c.out, c.exit_code, "  boom \n"));
    EXPECT_EQ(report.unavailable, c.unavailable) << c.out;
    if (report.unavailable) {
      EXPECT_TRUE(report.defects.empty());
      EXPECT_EQ(report.pages, 0u);
    }
  }
}

TEST(ReadPageQualityOutput, ReadsDefectsContrastAndCrossPageTitles) {
  const auto report = read_page_quality_output(printed(R"({"ok": true, "checked": 3, "pages": [
    {"path": "index.html", "title": "Home", "defects": [
      {"code": "contrast", "element": "p \"hi\"", "detail": "d", "fix": "f", "fg": "#ffffff", "bg": "#fff",
       "need": 4.5, "got": 1, "source": {"kind": "var", "name": "--ink", "value": "#fff", "safe": true, "in_html": true}},
      {"code": "", "element": "x"},
      {"code": "dead_link", "scripted": true}]},
    {"path": "about.html", "title": " home ", "defects": []},
    {"path": "blog/post.html", "title": "Post", "defects": [{"code": "contrast", "fg": "red", "bg": "#000", "need": 30}]}
  ]})"));
  ASSERT_EQ(report.unavailable, std::nullopt);
  EXPECT_EQ(report.pages, 3u);
  ASSERT_EQ(report.defects.size(), 4u);
  const auto& contrast = report.defects[0];
  ASSERT_TRUE(contrast.contrast.has_value());
  EXPECT_EQ(contrast.contrast->fg, (Rgb{255, 255, 255}));
  EXPECT_EQ(contrast.contrast->need, 45);
  EXPECT_EQ(contrast.contrast->source.kind, "var");
  EXPECT_TRUE(contrast.contrast->source.safe);
  const auto& dead = report.defects[1];
  EXPECT_EQ(dead.path, "the page");
  EXPECT_EQ(dead.element, "the page");
  EXPECT_TRUE(dead.scripted);
  EXPECT_FALSE(report.defects[2].contrast.has_value()) << "a colour that does not parse gives no figures";
  const auto& duplicate = report.defects[3];
  EXPECT_EQ(duplicate.path, "about.html");
  EXPECT_EQ(duplicate.code, "title_duplicate");
  EXPECT_EQ(duplicate.detail, "its <title> is the same as index.html's");
}

}  // namespace
}  // namespace sivo::operator_::verify
