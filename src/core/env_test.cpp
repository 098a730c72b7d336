#include "core/env.h"

#include <gtest/gtest.h>

#include <limits>

namespace sivo {
namespace {

// The helpers read any variable of the environment table the same way; the test environment
// refuses a name the table does not list, so the cases read one that it does.
constexpr const char* kName = "SIVO_HEADLESS";

MapEnv holding(const char* value) { return MapEnv{{kName, value}}; }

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
    EXPECT_EQ(env::flag(holding(c.value), kName, c.fallback), c.expected) << "value='" << c.value << "'";
  }
  MapEnv none;
  EXPECT_FALSE(env::flag(none, kName));
  EXPECT_TRUE(env::flag(none, kName, true));
}

TEST(EnvTruthRule, SpecialRules) {
  const MapEnv missing;
  EXPECT_TRUE(env::only_one(holding(" 1 "), kName));
  EXPECT_FALSE(env::only_one(holding("true"), kName));
  EXPECT_TRUE(env::present(holding(""), kName));
  EXPECT_FALSE(env::present(missing, kName));
  EXPECT_FALSE(env::on_unless_off(holding("Off"), kName));
  EXPECT_FALSE(env::on_unless_off(holding("no"), kName));
  EXPECT_TRUE(env::on_unless_off(holding("maybe"), kName));
  EXPECT_TRUE(env::on_unless_off(missing, kName));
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
    EXPECT_EQ(env::clamped_int(holding(c.value), kName, 42, 1, 100), c.expected)
        << "value='" << c.value << "'";
  }
  EXPECT_DOUBLE_EQ(env::clamped_double(holding("2.5"), kName, 1.0, 0.0, 10.0), 2.5);
  EXPECT_DOUBLE_EQ(env::clamped_double(holding("nan"), kName, 1.0, 0.0, 10.0), 1.0);
  EXPECT_DOUBLE_EQ(env::clamped_double(holding("1e9"), kName, 1.0, 0.0, 10.0), 10.0);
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
    EXPECT_EQ(env::whole_number(holding(value), kName), expected) << "value='" << value << "'";
  }
  EXPECT_EQ(env::whole_number(MapEnv{}, kName), std::nullopt) << "unset";
}

TEST(EnvValues, TrimmedAndNonBlank) {
  EXPECT_EQ(env::trimmed(holding("  x  "), kName), "x");
  EXPECT_EQ(env::non_blank(holding("  x  "), kName), "x");
  EXPECT_EQ(env::trimmed(holding(" \t "), kName), "");
  EXPECT_FALSE(env::non_blank(holding(" \t "), kName).has_value());
}

}  // namespace
}  // namespace sivo
