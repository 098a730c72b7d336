// The stored autonomy level read back: a number from 0 to 255 (capped at 5), a word of the level
// scale, and 0 for anything else.
#include <gtest/gtest.h>

#include <utility>

#include "server/daemon_record.h"

namespace sivo::server {
namespace {

TEST(AutonomyLevel, StoredTextReadsAsANumberOrAWordOfTheScale) {
  const std::pair<const char*, uint32_t> rows[] = {
      {" Monitor ", 1}, {"7", 5},      {"300", 0},     {"-1", 0},  {"+3", 3},       {"yes", 0},
      {"0005", 5},      {"255", 5},    {"256", 0},     {"", 0},    {"off", 0},      {"assist", 2},
      {"MANAGE", 3},    {"direct", 4}, {"running", 5}, {"On", 5},  {"2.5", 0},      {"+", 0},
      {"enabled", 5},   {"none", 0},   {"passive", 1}, {"low", 2}, {"000000300", 0}, {"high", 4},
  };
  for (const auto& [text, level] : rows) EXPECT_EQ(parse_autonomy_level(text), level) << '"' << text << '"';
}

}  // namespace
}  // namespace sivo::server
