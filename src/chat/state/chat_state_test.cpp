#include "chat/state/chat_state.h"

#include <gtest/gtest.h>

#include "chat/state/chat_lane_slots.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

// Two nodes in one process: each state keeps its own chat values, and the slot records of each
// are built on that state's HTTP client.
TEST(ChatStateTest, TwoStatesKeepApartChatValues) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};

  const std::shared_ptr<ChatLaneSlots> first_slots = chat_lane_slots(first);
  ASSERT_NE(first_slots, nullptr);
  EXPECT_EQ(chat_lane_slots(first), first_slots) << "the records are created once per state";
  EXPECT_NE(chat_lane_slots(second), first_slots);

  chat_state(first).decision_lane_up.store(true);
  chat_state(first).remembered_slot_size.store(16384);
  EXPECT_FALSE(chat_state(second).decision_lane_up.load());
  EXPECT_EQ(chat_state(second).remembered_slot_size.load(), 0u);
  EXPECT_EQ(&chat_state(first), &chat_state(first));
}

TEST(ChatStateTest, InstalledSlotRecordsServeOnlyTheirState) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  auto installed = std::make_shared<ChatLaneSlots>(nullptr, *first.http_client);
  set_chat_lane_slots(first, installed);
  EXPECT_EQ(chat_lane_slots(first), installed);
  EXPECT_NE(chat_lane_slots(second), installed);

  // Clearing them makes the next use build fresh records for the same state.
  set_chat_lane_slots(first, nullptr);
  const auto rebuilt = chat_lane_slots(first);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, installed);
}

}  // namespace
}  // namespace sivo::chat
