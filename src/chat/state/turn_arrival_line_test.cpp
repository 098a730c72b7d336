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

}  // namespace
}  // namespace sivo::chat
