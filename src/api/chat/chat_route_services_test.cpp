// Two nodes in one process: the chat routes' services count a turn in flight and the front-desk
// stamp in the turn state of the node whose route called them.
#include "api/chat/chat_route_services.h"

#include <gtest/gtest.h>

#include <memory>

#include "chat/state/chat_state.h"
#include "server/app_state.h"

namespace sivo::api::chat {
namespace {

TEST(ChatRouteServicesTest, InflightTurnsAndFrontDeskCountOnTheirOwnNode) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  const sivo::chat::InflightTurnRegistry& a = sivo::chat::chat_state(first).turns->inflight;
  const sivo::chat::InflightTurnRegistry& b = sivo::chat::chat_state(second).turns->inflight;
  const std::shared_ptr<const ChatRouteServices> services = default_chat_route_services();

  std::shared_ptr<void> hold = services->register_inflight_chat_turn(first);
  EXPECT_EQ(a.inflight_count(), 1);
  EXPECT_EQ(b.inflight_count(), 0);
  hold.reset();
  EXPECT_EQ(a.inflight_count(), 0);

  const uint64_t a_frontdesk = a.frontdesk_turns();
  services->note_frontdesk_turn(second);
  EXPECT_EQ(b.frontdesk_turns(), 1u);
  EXPECT_EQ(a.frontdesk_turns(), a_frontdesk);
}

}  // namespace
}  // namespace sivo::api::chat
