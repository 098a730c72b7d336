// The screen-awareness probes that decide without a screen or a model: the power gate, the GPU
// reading, and how an offer is cleaned.
#include "background/screen_awareness.h"

#include <gtest/gtest.h>

#include "server/presence.h"

namespace sivo::background {
namespace {

TEST(ScreenAwareness, PowerGateNeedsMainsOrThirtyPercentAndNothingHeld) {
  server::PhonePresenceState p = server::default_presence_record();
  p.plugged = false;
  p.battery_pct = 29.9f;
  EXPECT_FALSE(screen_awareness_power_ok(p));
  p.battery_pct = 30.0f;
  EXPECT_TRUE(screen_awareness_power_ok(p));
  p.plugged = true;
  p.battery_saver = true;
  EXPECT_FALSE(screen_awareness_power_ok(p));
  p.battery_saver = false;
  p.hot = true;
  EXPECT_FALSE(screen_awareness_power_ok(p));
}

TEST(ScreenAwareness, GpuReadingTakesTheBusiestParseableLine) {
  EXPECT_EQ(highest_gpu_utilisation("12\n 80 \nx\n"), 80u);
  EXPECT_EQ(highest_gpu_utilisation("7"), 7u);
  EXPECT_FALSE(highest_gpu_utilisation("N/A\n\n"));
  EXPECT_FALSE(highest_gpu_utilisation(""));
}

TEST(ScreenAwareness, OffersAreTheLastLineWithoutQuotesOrNothing) {
  EXPECT_EQ(clean_screen_offer("Sure.\n\n\"Want me to summarise this page?\""),
            "Want me to summarise this page?");
  EXPECT_FALSE(clean_screen_offer("none"));
  EXPECT_FALSE(clean_screen_offer("**NONE**"));
  EXPECT_FALSE(clean_screen_offer("   \n  "));
  EXPECT_FALSE(clean_screen_offer(std::string(201, 'a')));
  EXPECT_TRUE(clean_screen_offer(std::string(200, 'a')));
}

}  // namespace
}  // namespace sivo::background
