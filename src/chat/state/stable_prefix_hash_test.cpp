// The last stable prefix hash: an absent hash changes nothing, a repeated one reads as unchanged.
#include "chat/state/stable_prefix_hash.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(StablePrefixHash, TellsWhetherTheHashRepeatsTheLastOne) {
  StablePrefixHash record;
  EXPECT_FALSE(record.note(std::nullopt));
  EXPECT_EQ(record.last(), std::nullopt);
  EXPECT_FALSE(record.note("a"));
  EXPECT_TRUE(record.note("a"));
  EXPECT_FALSE(record.note(std::nullopt));
  EXPECT_EQ(record.last(), "a");
  EXPECT_FALSE(record.note("b"));
  EXPECT_EQ(record.last(), "b");
  record.reset();
  EXPECT_FALSE(record.note("b"));
}

}  // namespace
}  // namespace sivo::chat
