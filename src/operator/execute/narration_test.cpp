#include "operator/execute/narration.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

TEST(Narration, HeartbeatEveryTenthAndRecapEveryFourthIteration) {
  EXPECT_FALSE(heartbeat_event(12, 5));
  const auto beat = heartbeat_event(20, 125);
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["label"], "Still working — 20 iterations, 2m5s elapsed");
  EXPECT_EQ((*beat)["elapsed_secs"], 125);
  EXPECT_TRUE(heartbeat_event(10, 0));
  EXPECT_FALSE(section_summary_request(10));
  EXPECT_TRUE(section_summary_request(12));
  ASSERT_TRUE(section_summary_request(20));
  EXPECT_TRUE(
      section_summary_request(20)->starts_with("SECTION SUMMARY CHECKPOINT: In 2–3 natural sentences"));
  EXPECT_FALSE(section_summary_request(0));
}

}  // namespace
}  // namespace sivo::operator_::execute
