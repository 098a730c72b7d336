// Counting a draft against countable limits: each unit with and without a target, unspaced
// scripts, the list-item marks, each bound's edge, and the violation texts.
#include "chat/turn/countable_check.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

CountedLimit countable_limit(CountedUnit unit, CountedBound bound, uint32_t count,
                             std::optional<std::string> target = std::nullopt) {
  CountedLimit l;
  l.unit = unit;
  l.bound = bound;
  l.count = count;
  l.target = std::move(target);
  return l;
}

TEST(CountForLimit, EachUnit) {
  using U = CountedUnit;
  const auto most = CountedBound::at_most;
  const struct {
    const char* name;
    CountedLimit limit;
    std::string draft;
    size_t count;
  } cases[] = {
      {"letters", countable_limit(U::letters, most, 0), "Ab c1 é", 4},
      {"letter target, capital target", countable_limit(U::letters, most, 0, "E"), "Eel see", 4},
      {"words", countable_limit(U::words, most, 0), "one two  three", 3},
      {"words with unspaced script", countable_limit(U::words, most, 0), "abc日本", 3},
      {"word target, any case, not inside longer words", countable_limit(U::words, most, 0, "moon"),
       "Moon, moon! moonlight 'moon'", 3},
      {"capital word target", countable_limit(U::words, most, 0, "Moon"), "the moon", 1},
      {"target with a space counts inside longer words", countable_limit(U::words, most, 0, "the day"),
       "the days; bathe day", 2},
      {"unspaced target", countable_limit(U::words, most, 0, "日本"), "日本の日本", 2},
      {"sentences", countable_limit(U::sentences, most, 0), "One. Two! Three", 3},
      {"dots alone", countable_limit(U::sentences, most, 0), "...", 0},
      {"items", countable_limit(U::items, most, 0), "1) a\n2. b\n1234. c\n- d\n  * e\n\xE2\x80\xA2 f\n-g\n3.", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(count_for_limit(c.limit, c.draft), c.count) << c.name;
}

TEST(CountConstraintViolations, BoundsAndTexts) {
  using U = CountedUnit;
  using B = CountedBound;
  const std::string ten = "a b c d e f g h i j";
  EXPECT_TRUE(count_constraint_violations(std::vector{countable_limit(U::words, B::at_most, 10)}, ten).empty());
  EXPECT_EQ(count_constraint_violations(std::vector{countable_limit(U::words, B::at_most, 10)}, ten + " k"),
            std::vector<std::string>{"your draft has 11 words; allowed: at most 10"});
  const std::vector<CountedLimit> limits = {
      countable_limit(U::sentences, B::at_least, 2), countable_limit(U::items, B::exactly, 1),
      countable_limit(U::words, B::exactly, 1, "moon"), countable_limit(U::letters, B::exactly, 2, "z"),
      countable_limit(U::words, B::exactly, 0, "sun")};
  EXPECT_EQ(count_constraint_violations(limits, "The sun is up and the sun is bright"),
            (std::vector<std::string>{"your draft has 1 sentences; needed: at least 2",
                                      "your draft has 0 list items; required: exactly 1",
                                      "your draft uses the word 'moon' 0 times; required: exactly 1",
                                      "your draft uses the letter z 0 times; required: exactly 2",
                                      "your draft uses the word 'sun' 2 times; required: exactly 0"}));
  EXPECT_EQ(count_constraint_violations(std::vector{countable_limit(U::words, B::at_most, 0, "sun")}, "a sun"),
            std::vector<std::string>{"your draft uses the word 'sun' once; allowed: at most 0"});
}

}  // namespace
}  // namespace sivo::chat
