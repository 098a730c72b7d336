#include "operator/text/page_range.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

using Names = std::vector<std::string>;

TEST(PageRange, ExpandsTheNamesBetweenTheEnds) {
  const testing::Row<const char*, std::optional<Names>> cases[] = {
      {"Create page1.html through page3.html", Names{"page1.html", "page2.html", "page3.html"}},
      {"make site/page2.html to page4.html", Names{"site/page2.html", "site/page3.html", "site/page4.html"}},
      {"write ch08.md..ch10.md", Names{"ch08.md", "ch09.md", "ch10.md"}},
      {"Create /tmp/out/Part1-notes.txt THROUGH Part2-notes.txt",
       Names{"/tmp/out/Part1-notes.txt", "/tmp/out/Part2-notes.txt"}},
      // The ends are the nearest words that read as paths, their marks trimmed; the number may sit
      // in a folder's name.
      {"make (\"v2/notes.txt\" to v4/notes.txt).", Names{"v2/notes.txt", "v3/notes.txt", "v4/notes.txt"}},
      {"make out/report_01.txt through report_12.txt", [] {
         Names names;
         for (int n = 1; n <= 12; ++n) names.push_back(std::string("out/report_") + (n < 10 ? "0" : "") +
                                                     std::to_string(n) + ".txt");
         return std::optional<Names>(names);
       }()},
      // Digit runs of different widths are written without leading zeros.
      {"write notes7.md to notes12.md",
       Names{"notes7.md", "notes8.md", "notes9.md", "notes10.md", "notes11.md", "notes12.md"}},
      {"write a01.md to a100.md", [] {
         Names names;
         for (int n = 1; n <= 100; ++n) names.push_back("a" + std::to_string(n) + ".md");
         return std::optional<Names>(names);
       }()},
      // The first separator that gives no range leaves the next one its turn.
      {"send this to me: page1.html..page2.html", Names{"page1.html", "page2.html"}},
  };
  testing::expect_rows(cases, [](const char* request) { return expand_page_range(request); });
}

TEST(PageRange, RefusesWhatIsNoRange) {
  for (const char* request : {
           "write notes.md",                            // no separator
           "create page3.html through page3.html",      // one number
           "create page5.html through page3.html",      // backwards
           "create page1.html through page201.html",    // more than 200
           "create page1.html through post3.html",      // other text around the number
           "create a/page1.html through b/page3.html",  // other folder
           "create page1.html through page3.css",       // other extension
           "count from 1 to 5",                         // numbers but no files
           "create part1.txt to part300.txt",           // 300 names
       })
    EXPECT_EQ(expand_page_range(request), std::nullopt) << request;
  const auto longest = expand_page_range("page1.html through page200.html");
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 200u);
  EXPECT_EQ(longest->back(), "page200.html");
}

}  // namespace
}  // namespace sivo::operator_
