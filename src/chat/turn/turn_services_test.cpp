// Two nodes in one process: the turn services each node wires count its turns in that node's turn
// state, so a turn in flight or the activity of one node is never seen on the other.
#include "chat/turn/turn_services.h"

#include <gtest/gtest.h>

#include <memory>

#include "chat/state/chat_state.h"
#include "chat/turn/local_lane_services.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

struct TwoNodes {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  ChatTurnState& a() { return *chat_state(first).turns; }
  ChatTurnState& b() { return *chat_state(second).turns; }
};

TEST(TurnServicesTest, AnInflightTurnCountsOnlyOnItsNode) {
  TwoNodes nodes;
  const SseTurnServices services = default_sse_turn_services(nodes.first);
  std::shared_ptr<void> hold = services.hold_inflight_turn();
  EXPECT_EQ(nodes.a().inflight.inflight_count(), 1);
  EXPECT_EQ(nodes.b().inflight.inflight_count(), 0);
  hold.reset();
  EXPECT_EQ(nodes.a().inflight.inflight_count(), 0);

  // A long-queued request waited behind work on the second node, so only the first finds it stale.
  nodes.b().activity.work_ms.store(2'000'000);
  EXPECT_TRUE(services.check_stale_request(1'000'000).has_value());
  EXPECT_FALSE(default_sse_turn_services(nodes.second).check_stale_request(1'000'000).has_value());
}

TEST(TurnServicesTest, LaneServicesReadAndStampTheirOwnNode) {
  TwoNodes nodes;
  nodes.a().measured_prompt_speed.store(900);
  const LocalLaneServices first = default_local_lane_services(nodes.first);
  const LocalLaneServices second = default_local_lane_services(nodes.second);
  EXPECT_EQ(first.prompt_speed(), 900u);
  EXPECT_EQ(second.prompt_speed(), kInitialPromptSpeed);

  first.touch_activity();
  EXPECT_NE(nodes.a().activity.work_ms.load(), 0u);
  EXPECT_EQ(nodes.b().activity.work_ms.load(), 0u);
}

}  // namespace
}  // namespace sivo::chat
