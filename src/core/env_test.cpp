#include "core/env.h"

#include <gtest/gtest.h>

#include <limits>

namespace sivo {
namespace {

TEST(EnvTruthRule, WordsAndFallback) {
  struct Case {
    const char* value;
    bool fallback;
    bool expected;
  };
  const Case cases[] = {
      {"1", false, true},  {"true", false, true},     {" On ", false, true}, {"YES", false, true},
      {"0", true, false},  {"false", true, false},    {"off", true, false},  {"No", true, false},
      {"2", false, false}, {"enabled", false, false}, {"2", true, true},     {"", true, true},
  };
  for (const auto& c : cases) {
    MapEnv e{{"X", c.value}};
    EXPECT_EQ(env::flag(e, "X", c.fallback), c.expected) << "value='" << c.value << "'";
  }
  MapEnv none;
  EXPECT_FALSE(env::flag(none, "X"));
  EXPECT_TRUE(env::flag(none, "X", true));
}

TEST(EnvTruthRule, SpecialRules) {
  MapEnv e{{"ONE", " 1 "}, {"TRUE", "true"}, {"EMPTY", ""}, {"OFF", "Off"}, {"NO", "no"}, {"ODD", "maybe"}};
  EXPECT_TRUE(env::only_one(e, "ONE"));
  EXPECT_FALSE(env::only_one(e, "TRUE"));
  EXPECT_TRUE(env::present(e, "EMPTY"));
  EXPECT_FALSE(env::present(e, "MISSING"));
  EXPECT_FALSE(env::on_unless_off(e, "OFF"));
  EXPECT_FALSE(env::on_unless_off(e, "NO"));
  EXPECT_TRUE(env::on_unless_off(e, "ODD"));
  EXPECT_TRUE(env::on_unless_off(e, "MISSING"));
}

TEST(EnvNumbers, ClampAndFallBack) {
  struct Case {
    const char* value;
    int64_t expected;
  };
  const Case cases[] = {
      {"50", 50},
      {" 7 ", 7},
      {"+9", 9},
      {"0", 1},
      {"-5", 1},
      {"1000", 100},
      {"abc", 42},
      {"12abc", 42},
      {"", 42},
      {"99999999999999999999999", 100},
      {"-99999999999999999999999", 1},
  };
  for (const auto& c : cases) {
    MapEnv e{{"N", c.value}};
    EXPECT_EQ(env::clamped_int(e, "N", 42, 1, 100), c.expected) << "value='" << c.value << "'";
  }
  MapEnv d{{"D", "2.5"}, {"BAD", "nan"}, {"BIG", "1e9"}};
  EXPECT_DOUBLE_EQ(env::clamped_double(d, "D", 1.0, 0.0, 10.0), 2.5);
  EXPECT_DOUBLE_EQ(env::clamped_double(d, "BAD", 1.0, 0.0, 10.0), 1.0);
  EXPECT_DOUBLE_EQ(env::clamped_double(d, "BIG", 1.0, 0.0, 10.0), 10.0);
}

// An unsigned decimal or nothing: no sign, no clamping of a number too large.
TEST(EnvNumbers, WholeNumber) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {" 17 ", 17},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // too large is not clamped
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"2.5", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    MapEnv e{{"N", value}};
    EXPECT_EQ(env::whole_number(e, "N"), expected) << "value='" << value << "'";
  }
  EXPECT_EQ(env::whole_number(MapEnv{}, "N"), std::nullopt) << "unset";
}

TEST(EnvValues, TrimmedAndNonBlank) {
  MapEnv e{{"A", "  x  "}, {"B", " \t "}};
  EXPECT_EQ(env::trimmed(e, "A"), "x");
  EXPECT_EQ(env::non_blank(e, "A"), "x");
  EXPECT_EQ(env::trimmed(e, "B"), "");
  EXPECT_FALSE(env::non_blank(e, "B").has_value());
}

}  // namespace
}  // namespace sivo
