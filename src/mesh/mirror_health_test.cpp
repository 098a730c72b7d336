// The conversation mirror's back-off for a peer that stops taking frames.
#include "mesh/mirror_health.h"

#include <gtest/gtest.h>

namespace sivo::mesh {
namespace {

using namespace std::chrono_literals;

TEST(MirrorPeerHealth, PausesGrowFromTheThirdFailureAndASuccessStartsAfresh) {
  MirrorPeerHealth health;
  auto now = MirrorPeerHealth::Clock::time_point{} + 1000s;
  EXPECT_FALSE(health.note_failure("p", now).paused_now);
  EXPECT_FALSE(health.note_failure("p", now).paused_now);
  const auto third = health.note_failure("p", now);
  EXPECT_TRUE(third.paused_now);
  EXPECT_TRUE(third.announce);
  EXPECT_EQ(third.pause, 30s);
  EXPECT_TRUE(health.paused("p", now + 29s));
  EXPECT_FALSE(health.paused("p", now + 30s));
  EXPECT_FALSE(health.paused("q", now));
  // Each later failure pauses at once, longer, without a new announcement.
  for (auto expected : {60s, 300s, 600s, 600s}) {
    const auto later = health.note_failure("p", now);
    EXPECT_EQ(later.pause, expected);
    EXPECT_FALSE(later.announce);
  }
  EXPECT_TRUE(health.note_success("p"));  // it had been announced: worth a line
  EXPECT_FALSE(health.note_success("p"));
  EXPECT_FALSE(health.note_failure("p", now).paused_now);
}

TEST(MirrorPeerHealth, AWarningAboutOnePeerIsWrittenAtMostOnceAMinute) {
  MirrorPeerHealth health;
  const auto now = MirrorPeerHealth::Clock::time_point{} + 1000s;
  EXPECT_TRUE(health.log_allowed("p", now));
  EXPECT_FALSE(health.log_allowed("p", now + 59s));
  EXPECT_TRUE(health.log_allowed("q", now + 59s));
  EXPECT_TRUE(health.log_allowed("p", now + 60s));
}

}  // namespace
}  // namespace sivo::mesh
