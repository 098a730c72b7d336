// The person's activity clocks: each only moves forward, and idle time and the background grace
// count from the latest of them.
#include <gtest/gtest.h>

#include "background/person_activity.h"
#include "core/env.h"
#include "server/activity_clocks.h"

namespace sivo::background {
namespace {

TEST(PersonActivity, TheClocksOnlyMoveForward) {
  server::ActivityClocks clocks;
  clocks.note_ui_activity(4000);
  clocks.note_ui_activity(3000);  // an older report never replaces a newer one
  clocks.note_user_activity(2000);
  clocks.note_user_activity(1500);
  EXPECT_EQ(clocks.ui_activity_s.load(), 4000);
  EXPECT_EQ(clocks.last_user_activity_s.load(), 2000);
}

TEST(PersonActivity, IdleAndGraceCountFromTheLatestClock) {
  const MapEnv env{{"SIVO_BACKGROUND_GRACE_SECS", "20"}};
  struct Case {
    const char* name;
    PersonActivity a;
    int64_t now;
    uint64_t idle;
    bool grace;
  };
  const Case cases[] = {
      {"nothing seen", {}, 5000, UINT64_MAX, false},
      {"a chat turn", {.chat_s = 4990}, 5000, 10, true},
      {"operator work", {.user_s = 4985}, 5000, 15, true},
      {"the page", {.ui_s = 4980}, 5000, 20, false},
      {"the latest of all three", {.user_s = 100, .chat_s = 4995, .ui_s = 3000}, 5000, 5, true},
      {"long ago", {.user_s = 100, .chat_s = 200, .ui_s = 300}, 5000, 4700, false},
      {"a clock ahead of now", {.chat_s = 5100}, 5000, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.idle_seconds(c.now), c.idle) << c.name;
    EXPECT_EQ(within_background_grace(c.a, env, c.now), c.grace) << c.name;
  }
  // The grace is 10 s at least, however short it is set.
  const MapEnv shorter{{"SIVO_BACKGROUND_GRACE_SECS", "1"}};
  EXPECT_TRUE(within_background_grace({.chat_s = 4991}, shorter, 5000));
}

}  // namespace
}  // namespace sivo::background
