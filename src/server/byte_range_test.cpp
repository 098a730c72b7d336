#include "server/byte_range.h"

#include <gtest/gtest.h>

namespace sivo::server {
namespace {

struct RangeCase {
  const char* value;
  uint64_t size;
  RangeKind kind;
  uint64_t first;
  uint64_t last;
};

TEST(ByteRange, ReadsOneRangeAgainstTheFileSize) {
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, RangeKind::one, 0, 99},
      {"bytes=900-", 1000, RangeKind::one, 900, 999},
      {"bytes=900-5000", 1000, RangeKind::one, 900, 999},
      {"bytes=-100", 1000, RangeKind::one, 900, 999},
      {"bytes=-5000", 1000, RangeKind::one, 0, 999},
      {"  bytes= 5 - 6 ", 1000, RangeKind::one, 5, 6},
      {"bytes=999-999", 1000, RangeKind::one, 999, 999},
      {"bytes=1000-", 1000, RangeKind::unsatisfiable, 0, 0},
      {"bytes=500-100", 1000, RangeKind::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeKind::unsatisfiable, 0, 0},
      {"bytes=0-10,20-30", 1000, RangeKind::unsatisfiable, 0, 0},
      {"bytes=abc", 1000, RangeKind::unsatisfiable, 0, 0},
      {"bytes=1-x", 1000, RangeKind::unsatisfiable, 0, 0},
      {"bytes=-", 1000, RangeKind::unsatisfiable, 0, 0},
      {"items=0-10", 1000, RangeKind::none, 0, 0},
      {"", 1000, RangeKind::none, 0, 0},
      // An empty file has no byte to point at; nothing below 0 is ever computed.
      {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0},
      {"bytes=-1", 0, RangeKind::unsatisfiable, 0, 0},
      {"items=0-", 0, RangeKind::none, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteRange range = parse_byte_range(c.value, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.value << " of " << c.size;
    if (c.kind != RangeKind::one) continue;
    EXPECT_EQ(range.first, c.first) << c.value;
    EXPECT_EQ(range.last, c.last) << c.value;
    EXPECT_EQ(range.length(), c.last - c.first + 1) << c.value;
  }
}

}  // namespace
}  // namespace sivo::server
