// Opening-tag search: the start offset, a "<" not followed by the name, and no hit.
#include "providers/html_tag_scan.h"

#include <gtest/gtest.h>

namespace sivo::providers {
namespace {

TEST(FindTagOpen, FindsFirstOpeningAtOrAfterStart) {
  struct Case {
    std::string_view text;
    size_t start;
    std::string_view tag;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"<p>a</p><title>x</title>", 0, "title", 8},
      {"<title>x</title>", 0, "title", 0},
      {"<title>x</title><title>y", 1, "title", 16},
      {"a < b <ti <title", 0, "title", 10},
      {"</title>", 0, "title", std::nullopt},  // a closing tag is no opening
      {"no tags", 0, "p", std::nullopt},
      {"<p>", 3, "p", std::nullopt},
      {"<p>", 99, "p", std::nullopt},
      {"<TITLE>", 0, "title", std::nullopt},  // exact bytes
      {"<titl", 0, "title", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find_tag_open(c.text, c.start, c.tag);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->position, *c.want) << c.text;
    EXPECT_EQ(got->name, c.tag);
  }
}

}  // namespace
}  // namespace sivo::providers
