#include "media/music/run/production_run.h"
#include "media/music/run/run_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace sivo::media::music {
namespace {

TEST(MusicRunRegistry, SuccessorKeepsTheChainLiveAcrossTheGap) {
  MusicRunRegistry registry;
  auto first = registry.enter("media_a", 2, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(registry.enter("media_a", 2, true)) << "a second chain of one job";
  auto successor = registry.enter("media_a", 2, false);
  EXPECT_EQ(successor, first) << "one cancel token per chain";
  registry.leave("media_a");  // the first run ends after scheduling its successor
  EXPECT_TRUE(registry.is_live("media_a"));
  EXPECT_EQ(registry.account_of("media_a"), 2);
  registry.leave("media_a");
  EXPECT_FALSE(registry.is_live("media_a"));
  EXPECT_FALSE(registry.account_of("media_a"));
}

TEST(MusicRunRegistry, StopCancelsEveryChainAndRefusesNewOnes) {
  MusicRunRegistry registry;
  auto a = registry.enter("media_a", 1, true);
  auto b = registry.enter("media_b", 3, true);
  std::thread ender([&] {
    while (!a->is_cancelled() || !b->is_cancelled()) std::this_thread::yield();
    registry.leave("media_a");
    registry.leave("media_b");
  });
  EXPECT_EQ(registry.stop(std::chrono::seconds(10)), 0u);
  ender.join();
  EXPECT_TRUE(a->is_cancelled());
  EXPECT_FALSE(registry.enter("media_c", 1, true));
}

}  // namespace
}  // namespace sivo::media::music
