#include "operator/verify/site_text.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

TEST(SiteText, FindsTheCopyrightYearAfterTheFirstMarkerThatHasOne) {
  struct Case {
    std::string_view page;
    std::optional<CopyrightYear> found;
  } cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(find_copyright_year(c.page), c.found) << c.page;
}

}  // namespace
}  // namespace sivo::operator_::verify
