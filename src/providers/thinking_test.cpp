#include "providers/thinking.h"

#include <gtest/gtest.h>

namespace sivo::providers {
namespace {

TEST(ThinkingWords, EveryWordAndItsLevel) {
  struct Case {
    const char* word;
    std::optional<ThinkingLevel> level;
  };
  const Case cases[] = {
      {"light", ThinkingLevel::light},
      {"LOW", ThinkingLevel::light},
      {"min", ThinkingLevel::light},
      {"1", ThinkingLevel::light},
      {"medium", ThinkingLevel::medium},
      {" Med ", ThinkingLevel::medium},
      {"2", ThinkingLevel::medium},
      {" High ", ThinkingLevel::high},
      {"3", ThinkingLevel::high},
      {"extrahigh", ThinkingLevel::extrahigh},
      {"extra-high", ThinkingLevel::extrahigh},
      {"extra_high", ThinkingLevel::extrahigh},
      {"extra", ThinkingLevel::extrahigh},
      {"MAX", ThinkingLevel::extrahigh},
      {"ultra", ThinkingLevel::extrahigh},
      {"4", ThinkingLevel::extrahigh},
      {"none", std::nullopt},
      {"off", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"higher", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_thinking_level(c.word), c.level) << c.word;
    EXPECT_EQ(parse_optional_thinking_level(std::string(c.word)), c.level) << c.word;
  }
  EXPECT_EQ(parse_optional_thinking_level(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace sivo::providers
