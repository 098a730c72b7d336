#include "core/account_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sivo {
namespace {

TEST(PerAccountCache, EachAccountKeepsItsOwnEntriesUpToItsCapTheOldestLeavingFirst) {
  PerAccountCache<std::string> cache(3);
  // The keys sort backwards to the order they come in, so the oldest is never the first key.
  const auto key = [](int i) { return fmt::format("answer {:03}", 999 - i); };
  for (int i = 0; i <= 3; ++i) cache.put(1, key(i), "owner " + std::to_string(i));
  EXPECT_EQ(cache.size(1), 3u);
  EXPECT_FALSE(cache.get(1, key(0))) << "the first stored is the one that left";
  EXPECT_EQ(cache.get(1, key(3)), "owner 3");

  // Another account's identical key reads nothing of the owner's, and its own entries never push
  // the owner's out.
  EXPECT_FALSE(cache.get(2, key(3)));
  for (int i = 0; i < 10; ++i) cache.put(2, key(i), "guest " + std::to_string(i));
  EXPECT_EQ(cache.size(2), 3u);
  EXPECT_EQ(cache.get(2, key(9)), "guest 9");
  EXPECT_EQ(cache.get(1, key(3)), "owner 3");
  EXPECT_EQ(cache.size(1), 3u);

  // Storing a key again refreshes it: it is then the newest, and the next oldest leaves.
  cache.put(1, key(1), "again");
  cache.put(1, key(7), "new");
  EXPECT_EQ(cache.get(1, key(1)), "again");
  EXPECT_FALSE(cache.get(1, key(2)));
  // An update changes the entry in place, starting from an empty value when there is none.
  cache.update(1, key(1), [](std::string& v) { v += "+"; });
  cache.update(1, key(8), [](std::string& v) { v += "fresh"; });
  EXPECT_EQ(cache.get(1, key(1)), "again+");
  EXPECT_EQ(cache.get(1, key(8)), "fresh");
  EXPECT_EQ(cache.size(1), 3u);
}

}  // namespace
}  // namespace sivo
