// The companion's badges: order of appending, the night window's edges, and nothing twice.
#include "chat/state/achievements.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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

// The night is the device's local night: in Tokyo (UTC+9, no clock changes) 15:30 UTC is half
// past midnight and earns the badge, while 23:30 UTC is half past eight in the morning and does not.
TEST(Achievements, TheNightIsReadOnTheDevicesLocalClock) {
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  const auto at = [](int64_t unix) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  };
  constexpr int64_t kDay = 20000 * 86400;  // a midnight UTC
  server::CompanionState local_midnight;
  award_achievements(local_midnight, at(kDay + 15 * 3600 + 30 * 60));
  server::CompanionState local_morning;
  award_achievements(local_morning, at(kDay + 23 * 3600 + 30 * 60));
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(local_midnight.achievements, Names{"Night Owl"});
  EXPECT_TRUE(local_morning.achievements.empty());
}

}  // namespace
}  // namespace sivo::chat
