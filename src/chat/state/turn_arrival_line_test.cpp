// The line of turns bound for the chat lane: first is whoever came earliest and is still there.
#include "chat/state/turn_arrival_line.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(TurnArrivalLine, TheEarliestArrivalStillWaitingIsFirstWhateverTheJoinOrder) {
  const auto line = TurnArrivalLine::create();
  // The second to come joins first (its preparation was quicker); it waits for the first.
  TurnArrivalLine::Place second = line->join(2000);
  TurnArrivalLine::Place first = line->join(1000);
  TurnArrivalLine::Place same_ms = line->join(2000);  // after `second`, which joined before it
  EXPECT_TRUE(first.first());
  EXPECT_FALSE(second.first());
  EXPECT_FALSE(same_ms.first());
  first.leave();
  EXPECT_TRUE(first.first());  // a place that left waits for nobody
  EXPECT_TRUE(second.first());
  EXPECT_FALSE(same_ms.first());
  {
    TurnArrivalLine::Place moved = std::move(second);  // the place goes with the move
    EXPECT_EQ(line->size(), 2u);
    EXPECT_FALSE(same_ms.first());
  }  // and is left when its holder goes
  EXPECT_TRUE(same_ms.first());
  EXPECT_EQ(line->size(), 1u);
}

// Each conversation has a line of its own, taken together with the lane's: a turn waits only for
// the earlier turns of its own conversation, in the order both lines agree on.
TEST(ConversationTurnLines, ATurnWaitsForTheEarlierTurnsOfItsOwnConversationOnly) {
  const auto lane = TurnArrivalLine::create();
  ConversationTurnLines lines;
  auto [lane_a1, a1] = lines.join_with(*lane, 7, 1000);
  auto [lane_b1, b1] = lines.join_with(*lane, 8, 1000);
  auto [lane_a2, a2] = lines.join_with(*lane, 7, 1000);  // the same millisecond: joined after a1
  EXPECT_TRUE(a1.first());
  EXPECT_TRUE(b1.first()) << "another conversation's turn waits for nobody of conversation 7";
  EXPECT_FALSE(a2.first());
  EXPECT_TRUE(lane_a1.first());
  EXPECT_FALSE(lane_b1.first());
  EXPECT_FALSE(lane_a2.first());
  lane_a1.leave();  // a1 took the engine, and is still answering
  EXPECT_FALSE(a2.first());
  a1.leave();  // a1 stored its answer
  EXPECT_TRUE(a2.first());
  // A conversation whose turns all left starts a line afresh.
  a2.leave();
  auto [lane_a3, a3] = lines.join_with(*lane, 7, 500);
  EXPECT_TRUE(a3.first());
}

}  // namespace
}  // namespace sivo::chat
