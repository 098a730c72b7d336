// The year spacing of answers written from live context.
#include "chat/reply/year_spacing.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(YearSpacingTest, TimeWordsGetTheirSpaceBack) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"It has rained since2019.", "It has rained since 2019."},
      {"Built in1998, rebuilt after2005", "Built in 1998, rebuilt after 2005"},
      {"SINCE2020 and Circa1950", "SINCE 2020 and Circa 1950"},
      {"from2001 until2003 through2004", "from 2001 until 2003 through 2004"},
      {"by2030 before2040 around1999", "by 2030 before 2040 around 1999"},
      {"since 2019 already spaced", "since 2019 already spaced"},
      {"model2019 and within2019", "model2019 and within2019"},  // not a time word
      {"in1850 and in2150", "in1850 and in2150"},                // not a 19xx or 20xx year
      {"in20195 is five digits", "in20195 is five digits"},
      {"4in2019 follows a digit", "4in2019 follows a digit"},
      {"plain text", "plain text"},
      {"", ""},
      {"in2019", "in 2019"},
      {"caf\xC3\xA9 since2012 \xE2\x80\x94 ok", "caf\xC3\xA9 since 2012 \xE2\x80\x94 ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(space_years_after_words(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sivo::chat
