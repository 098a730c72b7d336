// The design of a page build: the subject a goal is about, the palette its hash picks, the
// section order of a real site, and no design for a game or for a file that is no page.
#include "operator/kernel/site_design.h"

#include <gtest/gtest.h>

#include "operator/gates/kernel_prompt_blocks.h"

namespace sivo::operator_::kernel {
namespace {

TEST(SiteDesign, TheSubjectIsTheOneWithTheMostKeywords) {
  struct Case {
    const char* goal;
    size_t subject;
  };
  for (const Case& c :
       {Case{"a website for my plumbing business, I am a plumber", 2},
        Case{"a cafe page about our coffee, with an app link", 0}, Case{"a page for two plumbers", 2},
        Case{"a page for three bakeries", 9},  // only the keyword plus "s" is tried
        Case{"a calculator", 9}, Case{"a tea room menu", 0}})
    EXPECT_EQ(site_subject(c.goal), c.subject) << c.goal;
}

TEST(SiteDesign, APageGetsItsPaletteSectionsAndNoPhotographs) {
  const std::string goal = "a website for my plumbing business";
  const std::optional<SiteDesign> d = decide_site_design(goal, std::filesystem::path("/w/site/index.html"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->subject, 2u);
  EXPECT_TRUE(d->site_shaped);
  // The palette is the subject's first or second by the goal's hash, the same every time.
  const std::string expected = gates::stable_text_hash(goal) % 2 == 0 ? "workshop-blue" : "yard-green";
  EXPECT_EQ(d->palette, expected);
  EXPECT_EQ(decide_site_design(goal, std::filesystem::path("x.htm"))->palette, expected);
  EXPECT_TRUE(d->block.starts_with("\n\nSITE DESIGN - already decided for you, before you write a line."));
  EXPECT_NE(d->block.find("\nsubject: trades and home services | palette: " + expected + " | type: "),
            std::string::npos);
  EXPECT_NE(d->block.find(":root {\n  /* palette: " + expected + " */\n  --bg: #"), std::string::npos);
  EXPECT_NE(d->block.find("  --radius: 14px;\n  --measure: 68ch;\n}\n"), std::string::npos);
  EXPECT_NE(d->block.find("\nSECTION ORDER for a local trade or practice - use these sections"),
            std::string::npos);
  EXPECT_NE(d->block.find("\n1. hero - the trade, the town and the phone number"), std::string::npos);
  EXPECT_NE(d->block.find("\nPHOTOGRAPHS: none could be sourced for this build."), std::string::npos);

  // A calculator is no site: a palette, no section order.
  const std::optional<SiteDesign> calc =
      decide_site_design("a calculator", std::filesystem::path("calc.html"));
  ASSERT_TRUE(calc.has_value());
  EXPECT_FALSE(calc->site_shaped);
  EXPECT_EQ(calc->block.find("SECTION ORDER"), std::string::npos);
  EXPECT_TRUE(
      decide_site_design("a landing page for a calculator", std::filesystem::path("c.html"))->site_shaped);
}

TEST(SiteDesign, AGameOrAFileThatIsNoPageHasNoDesign) {
  EXPECT_FALSE(decide_site_design("a snake game for my cafe", std::filesystem::path("page.html")));
  EXPECT_FALSE(decide_site_design("a website for my cafe", std::filesystem::path("notes.md")));
  EXPECT_FALSE(decide_site_design("a website for my cafe", std::nullopt));
}

}  // namespace
}  // namespace sivo::operator_::kernel
