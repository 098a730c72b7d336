#include "core/plain_decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sivo {
namespace {

TEST(PlainDecimal, OnlyAPlainlyWrittenNumberReads) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"10", 10},
      {"+2.5", 2.5},
      {"-5", -5},
      {"25e-1", 2.5},
      {".5", 0.5},
      {"1e-400", 0},
      {"", std::nullopt},
      {"10 ", std::nullopt},
      {" 10", std::nullopt},
      {"0x10", std::nullopt},
      {"+-2", std::nullopt},
      {"++2", std::nullopt},
      {"nan(1)", std::nullopt},
      {"ten", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.text), c.value) << c.text;
  EXPECT_EQ(plain_decimal("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(plain_decimal("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(plain_decimal("NaN").value_or(0)));
}

}  // namespace
}  // namespace sivo
