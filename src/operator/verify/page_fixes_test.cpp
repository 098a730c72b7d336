#include "operator/verify/page_fixes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::verify {
namespace {

const std::string kLongParagraph =
    "Our bakery has baked bread in the old town since 1921, every loaf shaped by hand before dawn. "
    "We mill our own rye. Come early on Saturdays, when the cinnamon buns leave the oven at seven sharp and "
    "the queue reaches the corner.";

TEST(DeterministicPageFixes, FillsLanguageTitleDescriptionAndViewport) {
  const std::string page =
      "<HTML><head></head><body><h1>Fresh Bread Daily</h1><p>" + kLongParagraph + "</p></body></HTML>";
  const auto fixes = deterministic_page_fixes(page, "");
  EXPECT_EQ(fixes.labels,
            (std::vector<std::string>{"html lang", "title \"Fresh Bread Daily\"",
                                      "meta description from the page's own first paragraph",
                                      "viewport meta so the page lays out at the phone's own width"}));
  EXPECT_TRUE(fixes.text.starts_with("<HTML lang=\"en\"><head>")) << fixes.text;
  EXPECT_NE(fixes.text.find("<title>Fresh Bread Daily</title>\n    <meta name=\"description\" content=\""),
            std::string::npos)
      << fixes.text;
  // The paragraph is longer than 155 characters: the description ends at its last sentence end
  // inside them, which lies beyond byte 77.
  EXPECT_NE(
      fixes.text.find("content=\"Our bakery has baked bread in the old town since 1921, every loaf shaped by "
                      "hand before dawn. We mill our own rye.\">"),
      std::string::npos)
      << fixes.text;
  EXPECT_NE(fixes.text.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
}

TEST(DeterministicPageFixes, AnEmptyTitleIsFilledFromTheHeadingOrTheRequest) {
  const auto from_h1 = deterministic_page_fixes(
      "<html lang=en><head><title></title><meta name=viewport content=\"width=device-width\"></head>"
      "<body><h1>Fresh Bread Daily</h1></body></html>",
      "");
  EXPECT_EQ(from_h1.labels, std::vector<std::string>{"title \"Fresh Bread Daily\""});
  EXPECT_NE(from_h1.text.find("<title>Fresh Bread Daily</title>"), std::string::npos);
  EXPECT_EQ(title_from_request("Please build me a landing page for a bakery, with prices"),
            "Landing page for a bakery");
  EXPECT_EQ(title_from_request("## Operator request\n\n  make the Z & Y < C tracker: now"),
            "Z & Y < C tracker");
  EXPECT_EQ(title_from_request("build a ok"), "");
  const auto escaped = deterministic_page_fixes("<html lang=en><head></head><body></body></html>",
                                                "make the Z & Y < C tracker: now");
  EXPECT_NE(escaped.text.find("\n    <title>Z &amp; Y &lt; C tracker</title>"), std::string::npos)
      << escaped.text;
  EXPECT_EQ(escaped.labels.front(), "title \"Z & Y < C tracker\"");
}

TEST(DeterministicPageFixes, PlaceholderParagraphsGiveNoDescription) {
  const auto fixes = deterministic_page_fixes(
      "<html lang=en><head><title>T</title><meta name=viewport content=width=device-width></head><body>"
      "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.</p><p>" +
          kLongParagraph + "</p></body></html>",
      "");
  EXPECT_TRUE(fixes.labels.empty()) << fixes.labels.front();
}

TEST(DeterministicPageFixes, DeadLinksBecomeTextUnlessAScriptMayHandleThem) {
  const std::string head =
      "<html lang=en><head><title>T</title><meta name=\"viewport\" content=\"width=1\"></head>";
  const auto plain = deterministic_page_fixes(head +
                                                  "<body><a href=\"#\" class=\"menu-toggle\" target=_blank "
                                                  "data-x='1'>Menu</a><a href=\"/x\">X</a></body>",
                                              "");
  EXPECT_EQ(plain.labels, std::vector<std::string>{"1 dead href=\"#\" link(s) turned into plain text"});
  EXPECT_NE(plain.text.find("<span class=\"menu-toggle\" data-x='1'>Menu</span><a href=\"/x\">X</a>"),
            std::string::npos)
      << plain.text;
  const auto scripted = deterministic_page_fixes(
      head +
          "<body><a href=\"#\" class=\"menu-toggle\">Menu</a><a href='' onclick='go()'>Go</a>"
          "<script>document.querySelector('.menu-toggle').onclick = open;</script></body>",
      "");
  EXPECT_TRUE(scripted.labels.empty()) << scripted.text;
  // Words of fewer than three characters are not looked for, in any script: "ab" and the
  // two-character (six-byte) "日本" in a script keep neither link.
  const auto short_words = deterministic_page_fixes(
      head +
          "<body><a href=\"#\" class=\"ab\">ab</a><a href=\"#\" class=\"日本\">日本</a>"
          "<script>const ab = '日本';</script></body>",
      "");
  EXPECT_EQ(short_words.labels, std::vector<std::string>{"2 dead href=\"#\" link(s) turned into plain text"})
      << short_words.text;
}

TEST(FixPageFile, WritesOnlyWhenSomethingChanged) {
  sivo::testing::TempDir dir;
  const std::string good =
      "<html lang=\"en\"><head><title>T</title><meta name=\"description\" content=\"d\">"
      "<meta name=\"viewport\" content=\"width=device-width\"></head><body><a "
      "href=\"/a\">a</a></body></html>";
  const auto fine = dir.write("fine.html", good);
  ::chmod(fine.c_str(), 0444);
  EXPECT_TRUE(fix_page_file(fine, "").fixes.empty());
  EXPECT_EQ(sivo::testing::read_file(fine), good);
  const auto needs = dir.write("needs.html", "<html><head><title>T</title></head><body></body></html>");
  ::chmod(needs.c_str(), 0640);
  const auto result = fix_page_file(needs, "");
  EXPECT_EQ(result.fixes, (std::vector<std::string>{
                              "html lang", "viewport meta so the page lays out at the phone's own width"}));
  EXPECT_TRUE(sivo::testing::read_file(needs).starts_with("<html lang=\"en\">"));
  struct stat st {};
  ASSERT_EQ(::stat(needs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the page keeps its mode";
  EXPECT_TRUE(fix_page_file(dir.path() / "missing.html", "").fixes.empty());
}

}  // namespace
}  // namespace sivo::operator_::verify
