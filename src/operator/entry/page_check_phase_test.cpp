#include "operator/entry/page_check_phase.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

PageDefect defect(std::string code, std::string element = "the page") {
  PageDefect d;
  d.path = "index.html";
  d.code = std::move(code);
  d.element = std::move(element);
  d.detail = "why";
  d.fix = "what to do";
  return d;
}

PageDefect faint(std::string kind, std::string name, Rgb fg, Rgb bg = {255, 255, 255},
                 std::string element = "p", bool safe = true) {
  PageDefect d = defect("contrast", std::move(element));
  d.contrast = verify::ContrastData{
      .fg = fg,
      .bg = bg,
      .need = 45,
      .source = {
          .kind = std::move(kind), .name = std::move(name), .value = "", .safe = safe, .in_html = true}};
  return d;
}

constexpr Rgb kGrey{0x99, 0x99, 0x99};

TEST(PageCheckColours, LuminanceContrastAndHex) {
  EXPECT_DOUBLE_EQ(relative_luminance({255, 255, 255}), 1.0);
  EXPECT_DOUBLE_EQ(relative_luminance({0, 0, 0}), 0.0);
  EXPECT_EQ(hex_color({0x7a, 0x7a, 0x7a}), "#7a7a7a");
  EXPECT_EQ(hex_color({1, 2, 255}), "#0102ff");
  EXPECT_TRUE(passes_contrast({}, kGrey));
  EXPECT_TRUE(passes_contrast({{{255, 255, 255}, 4.5}}, {0x75, 0x75, 0x75}));
  EXPECT_FALSE(passes_contrast({{{255, 255, 255}, 4.5}}, {0x7a, 0x7a, 0x7a}));
  EXPECT_FALSE(passes_contrast({{{255, 255, 255}, 4.5}, {{0x20, 0x20, 0x20}, 4.5}}, {0x75, 0x75, 0x75}));
}

TEST(PageCheckColours, PlansOneFixPerCleanSourceAndStaysInTheColoursHue) {
  // Grey on white: darker first, and the new colour stays grey.
  std::vector<ContrastFix> fixes = plan_contrast_fixes({faint("var", "--muted", kGrey)});
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(hex_color(fixes[0].new_color), "#757575");
  EXPECT_EQ(fixes[0].members, 1u);
  // Light text on a dark background gets lighter.
  fixes = plan_contrast_fixes({faint("rule", ".hero p", {0x55, 0x55, 0x55}, {0x10, 0x10, 0x10})});
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_GT(relative_luminance(fixes[0].new_color), relative_luminance({0x55, 0x55, 0x55}));
  // Two colours from one source conflict; an unsafe source, another kind or a blank name is left.
  EXPECT_TRUE(
      plan_contrast_fixes({faint("var", "--muted", kGrey), faint("var", "--muted", {0xaa, 0xaa, 0xaa})})
          .empty());
  EXPECT_TRUE(plan_contrast_fixes({faint("var", "--muted", kGrey, {255, 255, 255}, "p", false)}).empty());
  EXPECT_TRUE(plan_contrast_fixes({faint("inline_style", "p", kGrey)}).empty());
  EXPECT_TRUE(plan_contrast_fixes({faint("var", "  ", kGrey)}).empty());
  // Text that already reads is left; two runs of one source are one fix of two members.
  EXPECT_TRUE(plan_contrast_fixes({faint("var", "--ink", {0, 0, 0})}).empty());
  fixes = plan_contrast_fixes({faint("var", "--muted", kGrey, {255, 255, 255}, "p"),
                               faint("var", "--muted", kGrey, {250, 250, 250}, "li")});
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].members, 2u);
  // Thirteen sources: the first twelve.
  std::vector<PageDefect> many;
  for (int i = 0; i < 13; ++i) many.push_back(faint("var", "--c" + std::to_string(i), kGrey));
  fixes = plan_contrast_fixes(many);
  ASSERT_EQ(fixes.size(), 12u);
  EXPECT_EQ(fixes.back().name, "--c11");
}

TEST(PageCheckColours, WritesTheFixInTheLastBlockThatDeclaresIt) {
  const ContrastFix muted{
      .kind = "var", .name = "--muted", .members = 1, .old_color = kGrey, .new_color = {0x75, 0x75, 0x75}};
  struct Case {
    const char* name;
    std::string page;
    ContrastFix fix;
    std::optional<std::string> out;
  };
  const ContrastFix rule{
      .kind = "rule", .name = ".hero  p", .members = 2, .old_color = kGrey, .new_color = {0x75, 0x75, 0x75}};
  const Case cases[] = {
      {"two blocks: only the later one changes",
       "<style>:root{--muted:#999}</style><STYLE type=\"text/css\">:root{ --muted : #999; }</STYLE>", muted,
       "<style>:root{--muted:#999}</style><STYLE type=\"text/css\">:root{ --muted : #757575; }</STYLE>"},
      {"a longer property is not the one", "<style>:root{--muted-2:#999;--muted:#999}</style>", muted,
       "<style>:root{--muted-2:#999;--muted: #757575}</style>"},
      {"a style-like tag is no block", "<styles>:root{--muted:#999}</styles>", muted, std::nullopt},
      {"the last matching rule with a colour",
       "<style>/* .hero p {color:red} */ .hero p{color:#999} @media (x){.hero  p{margin:0}} .hero p{ COLOR : "
       "#999 ;"
       "margin:0}</style>",
       rule,
       "<style>/* .hero p {color:red} */ .hero p{color:#999} @media (x){.hero  p{margin:0}} .hero p{ COLOR : "
       "#757575 ;margin:0}</style>"},
      {"a rule inside a media block", "<style>@media (x){.hero p{color:#999}}</style>", rule,
       "<style>@media (x){.hero p{color:#757575}}</style>"},
      {"no rule declares it", "<style>.hero p{margin:0}</style>", rule, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_contrast_fix(c.page, c.fix), c.out) << c.name;
  EXPECT_EQ(normalize_selector("  .a   >  p ,\n .b  "), ".a > p,.b");
}

TEST(PageCheckReport, LinesListsAndNotes) {
  PageCheckFindings report;
  report.pages = 1;
  report.defects = {defect("image_alt", "img.hero"), defect("contrast", "p.lead"),
                    defect("contrast", "li"),        defect("contrast", "h2"),
                    defect("dead_link", "a.more"),   defect("image_alt", "img.logo"),
                    defect("title_missing")};
  EXPECT_EQ(
      page_check_log_line(report, "index.html", 6),
      "[PageCheck] index.html: 1 page(s), 7 defect(s) (contrast 3, dead_link 1, image_alt 2, title_missing "
      "1); nothing fixable in place; 6 handed to repair");
  report.fixed_in_place = {"html lang"};
  EXPECT_NE(page_check_log_line(report, "index.html", 0).find("; fixed in place: html lang; 0 handed"),
            std::string::npos);
  EXPECT_EQ(page_check_note(report),
            "The page still has text too faint to read against its background (3), a link that goes nowhere, "
            "and an "
            "image with no alt text (2).");
  const std::string list = numbered_defect_list(report);
  EXPECT_TRUE(list.starts_with("1. img.hero - why. Fix: what to do\n2. p.lead - why.")) << list;
  EXPECT_TRUE(list.ends_with("\n7. ...and 1 more of the same kinds.")) << list;
  report.pages = 2;
  EXPECT_TRUE(numbered_defect_list(report).starts_with("1. img.hero in index.html - why.")) << list;
  report.defects = {defect("title_missing"), defect("meta_description")};
  EXPECT_FALSE(has_repairable_defect(report.defects));
  EXPECT_EQ(page_check_note(report), "The page still has no meta description and no title.");
  report.defects = {defect("something_new")};
  EXPECT_EQ(defect_rank("something_new"), 13);
  EXPECT_EQ(page_check_note(report), "The page still has a page defect.");
  report.defects.clear();
  EXPECT_EQ(page_check_note(report), std::nullopt);
  report.error = "no browser";
  EXPECT_EQ(page_check_log_line(report, "a.html", 0),
            "[PageCheck] a.html: could not run (no browser) - the page is UNCHECKED, not clean");
  EXPECT_EQ(
      page_check_note(report),
      "I could not run my page check here (no browser), so I have not looked at the finished page myself.");
  EXPECT_TRUE(has_repairable_defect({defect("console_error")}));
}

TEST(PageCheckReport, ClosingNotesAreAppendedOnce) {
  OperatorResult result;
  result.summary = "Built it.  \n";
  append_closing_notes(result, "The page still has no title.", "Still not right on the finished page: x.");
  EXPECT_EQ(result.summary,
            "Built it.\n\nThe page still has no title.\n\nStill not right on the finished page: x.");
  append_closing_notes(result, "The page still has no title.", std::nullopt);
  EXPECT_EQ(result.summary,
            "Built it.\n\nThe page still has no title.\n\nStill not right on the finished page: x.");
  EXPECT_EQ(first_page_of({"a.css", "B/INDEX.HTM", "c.html"}), "B/INDEX.HTM");
  EXPECT_EQ(first_page_of({"a.css"}), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_
