#include "chat/state/capability_cache.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(CapabilitySection, CacheKeepsFor44Seconds) {
  CapabilityCache cache;
  EXPECT_FALSE(cache.lookup(1000).has_value());
  cache.store(1000, "section");
  EXPECT_EQ(cache.lookup(1044), std::optional<std::optional<std::string>>("section"));
  EXPECT_EQ(cache.lookup(990), std::optional<std::optional<std::string>>("section"));  // clock went back
  EXPECT_FALSE(cache.lookup(1045).has_value());
  cache.store(2000, std::nullopt);
  ASSERT_TRUE(cache.lookup(2001).has_value());
  EXPECT_FALSE(cache.lookup(2001)->has_value());  // an absent section is cached too
}

}  // namespace
}  // namespace sivo::chat
