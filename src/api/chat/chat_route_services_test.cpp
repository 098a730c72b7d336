// Two nodes in one process: the chat routes' services count a turn in flight, the front-desk
// stamp and the injected directive bytes in the state of the node whose route called them.
#include "api/chat/chat_route_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "chat/state/chat_state.h"
#include "core/log.h"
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

TEST(ChatRouteServicesTest, InjectedDirectiveBytesAreCountedPerNode) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  const std::shared_ptr<const ChatRouteServices> services = default_chat_route_services();
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "q"}}});

  log::Capture capture;
  (void)services->inject_into_last_user_message(first, messages, "Be brief.");
  (void)services->inject_into_last_user_message(second, messages, "Be brief.");
  EXPECT_EQ(sivo::chat::chat_state(first).caches.injected_chars.load(), 9u);
  EXPECT_EQ(sivo::chat::chat_state(second).caches.injected_chars.load(), 9u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.text, "[Inject] +9 chars (turn total 9) :: Be brief.");
}

}  // namespace
}  // namespace sivo::api::chat
