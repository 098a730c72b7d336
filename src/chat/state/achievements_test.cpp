// The companion's badges: order of appending, the night window's edges, and nothing twice.
#include "chat/state/achievements.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

using Names = std::vector<std::string>;
constexpr uint32_t kNoon = 12 * 3600;

TEST(Achievements, CountersEarnInTableOrderAndOnlyOnce) {
  server::CompanionState r;
  r.total_messages = 0;
  r.tasks_completed = 5;
  award_achievements(r, kNoon);
  EXPECT_EQ(r.achievements, Names{"Bug Hunter"});
  r.tasks_completed = 10;
  award_achievements(r, kNoon);
  EXPECT_EQ(r.achievements, (Names{"Bug Hunter", "Code Machine"}));
  award_achievements(r, kNoon);
  EXPECT_EQ(r.achievements.size(), 2u);

  server::CompanionState edited;
  edited.total_messages = 150;
  edited.achievements = {"Chatterbox"};
  award_achievements(edited, kNoon);
  EXPECT_EQ(edited.achievements, (Names{"Chatterbox", "First Chat"}));

  server::CompanionState all;
  all.total_messages = 1000;
  all.tasks_completed = 50;
  all.streak_days = 30;
  all.level = 25;
  award_achievements(all, 0);
  EXPECT_EQ(all.achievements.size(), 12u);
  EXPECT_EQ(all.achievements.back(), "Night Owl");
}

TEST(Achievements, NightWindowEdges) {
  const struct {
    uint32_t seconds;
    bool owl;
  } cases[] = {{4 * 3600 + 59 * 60 + 59, true}, {5 * 3600, false}, {23 * 3600, true}, {23 * 3600 - 1, false}, {0, true}};
  for (const auto& c : cases) {
    server::CompanionState r;
    r.total_messages = 0;
    award_achievements(r, c.seconds);
    EXPECT_EQ(r.achievements == Names{"Night Owl"}, c.owl) << c.seconds;
  }
}

}  // namespace
}  // namespace sivo::chat
