#include "operator/testing/case_rows.h"
#include "operator/verify/site_text.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

TEST(SiteText, FindsTheCopyrightYearAfterTheFirstMarkerThatHasOne) {
  testing::Row<std::string_view, std::optional<CopyrightYear>> cases[] = {
      {"<footer>\u00a9 2019 Studio</footer>", CopyrightYear{.offset = 11, .year = 2019}},
      {"Copyright 1985 Old", std::nullopt},
      {"copyright 1999 top ... <p>&COPY; 2024</p>", CopyrightYear{.offset = 33, .year = 2024}},
      {"&copy; 12345 then 2031", CopyrightYear{.offset = 18, .year = 2031}},
      {"&copy; 1850, 2003", CopyrightYear{.offset = 13, .year = 2003}},
      {"&copy;"
       "                         2020",
       std::nullopt},
      {"no marker 2020", std::nullopt},
  };
  testing::expect_rows(cases, [](std::string_view page) { return find_copyright_year(page); });
}

std::vector<std::string> keys(const std::vector<SiteFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.key);
  return out;
}

TEST(SiteText, TheMarkupAuditNamesEachMissingBasicInOrder) {
  const std::string good =
      "<html lang=\"en\"><head><title>Bakery</title><meta name=\"description\" content=\"x\"></head>"
      "<body><h1 class=x>Bakery</h1><footer>&copy; 2025</footer></body></html>";
  EXPECT_TRUE(audit_page_markup(good, 2025).empty());
  EXPECT_EQ(keys(audit_page_markup("<html><title> </title><h10>x</h10><style>a{outline:0}</style>", 2025)),
            (std::vector<std::string>{"h1_missing", "html_lang", "title_missing", "meta_description",
                                      "focus_removed"}));
  const auto many = audit_page_markup(good + "<h1>again</h1>", 2025);
  ASSERT_EQ(keys(many), std::vector<std::string>{"h1_many"});
  EXPECT_EQ(many[0].problem, "the page has 2 h1 headings; a page has exactly one");
  const auto stale = audit_page_markup(
      "<html lang=\"en\"><title>B</title><meta name=description><h1>B</h1>"
      "<footer>\u00a9 2019 \u2013 2024 Bakery</footer>",
      2025);
  ASSERT_EQ(keys(stale), std::vector<std::string>{"copyright_year"});
  EXPECT_EQ(stale[0].problem, "the footer says 2019 and it is 2025");
  const std::string sections =
      "<html lang=\"en\"><title>B</title><meta name=description><h1>B</h1>"
      "<section></section><section></section><article></article>";
  EXPECT_EQ(keys(audit_page_markup(sections, 2025)), std::vector<std::string>{"skip_link"});
  EXPECT_TRUE(audit_page_markup("<a href=\"#main\"> Skip to main content</a>" + sections, 2025).empty());
}

}  // namespace
}  // namespace sivo::operator_::verify
