#include "chat/state/chat_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "chat/state/chat_lane_slots.h"
#include "core/testing/stub_http_server.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/work_admission.h"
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

// Each node counts its own turns: a turn in flight, the front-desk stamp, the measured prompt
// speed, the activity stamps and the session origins of one node are not the other's.
TEST(ChatStateTest, TwoStatesKeepApartTurnState) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  const std::shared_ptr<ChatTurnState> a = chat_state(first).turns;
  const std::shared_ptr<ChatTurnState> b = chat_state(second).turns;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(chat_state(first).turns, a) << "one turn state per node";

  {
    const InflightTurnGuard guard = a->inflight.register_inflight_chat_turn();
    EXPECT_EQ(a->inflight.inflight_count(), 1);
    EXPECT_EQ(b->inflight.inflight_count(), 0);
  }
  const uint64_t a_frontdesk = a->inflight.frontdesk_turns();
  b->inflight.note_frontdesk_turn();
  EXPECT_EQ(b->inflight.frontdesk_turns(), 1u);
  EXPECT_EQ(a->inflight.frontdesk_turns(), a_frontdesk);
  EXPECT_EQ(a->inflight.inflight_count(), 0);

  a->measured_prompt_speed.store(900);
  a->activity.work_ms.store(1234);
  a->location_hint_cleared.store(true);
  EXPECT_EQ(b->measured_prompt_speed.load(), kInitialPromptSpeed);
  EXPECT_EQ(b->activity.work_ms.load(), 0u);
  EXPECT_FALSE(b->location_hint_cleared.load());

  // Origins are unique within a node; the second node's first session still gets the first one.
  const uint64_t a1 = a->take_session_origin();
  const uint64_t a2 = a->take_session_origin();
  EXPECT_NE(a1, a2);
  EXPECT_EQ(b->take_session_origin(), a1);
}

TEST(ChatStateTest, InstalledSlotRecordsServeOnlyTheirState) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  auto installed = std::make_shared<ChatLaneSlots>(nullptr, *first.http_client, &first.lanes->api_keys);
  set_chat_lane_slots(first, installed);
  EXPECT_EQ(chat_lane_slots(first), installed);
  EXPECT_NE(chat_lane_slots(second), installed);

  // Clearing them makes the next use build fresh records for the same state.
  set_chat_lane_slots(first, nullptr);
  const auto rebuilt = chat_lane_slots(first);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, installed);
}

// The turn window's probes of a state's slot records ask its lanes with that state's lane key, and
// never with another node's key for the same port.
TEST(ChatStateTest, WindowProbesSendTheStatesLaneKey) {
  std::vector<std::string> auth;
  std::mutex auth_mutex;
  testing::StubHttpServer lane([&](const testing::StubRequest& req, testing::StubConnection& c) {
    {
      std::lock_guard lock(auth_mutex);
      auth.push_back(req.header("authorization"));
    }
    c.send_response(200, "application/json", R"({"default_generation_settings":{"n_ctx":4096}})");
  });
  server::AppState keyed{server::AppStateInit{}};
  server::AppState other{server::AppStateInit{}};
  keyed.lanes->api_keys.set(lane.port(), "keyed-node");
  other.lanes->api_keys.set(lane.port(), "other-node");

  EXPECT_EQ(chat_lane_slots(keyed)->window_probes.fetch_llama_props_n_ctx(lane.port()), 4096u);
  set_chat_lane_slots(other, std::make_shared<ChatLaneSlots>(nullptr, *other.http_client, nullptr));
  EXPECT_EQ(chat_lane_slots(other)->window_probes.fetch_llama_props_n_ctx(lane.port()), 4096u);

  std::lock_guard lock(auth_mutex);
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer keyed-node", ""}));
}

// The node's background calls go through its work admission, which takes its turn on the node's
// own engine gates: while other work holds the main lane, the call does not reach it.
TEST(ChatStateTest, BackgroundCallsTakeTheirTurnOnTheStatesEngine) {
  std::atomic<size_t> posts{0};
  testing::StubHttpServer lane([&](const testing::StubRequest& req, testing::StubConnection& c) {
    if (req.method == "POST") ++posts;
    c.send_response(200, "application/json", R"({"choices":[{"message":{"content":"filed"}}]})");
  });
  server::AppState state{server::AppStateInit{}};
  state.lanes->ports.main = lane.port();
  const auto gate = state.lanes->turn_gates.gate(lane.port());
  std::optional<lanes::EngineTurn> other = gate->try_acquire(lanes::EngineClaim::whole_port());
  ASSERT_TRUE(other);
  std::optional<Result<std::string>> reply;
  std::thread caller([&] {
    reply = chat_state(state).work_admission(state)->schedule_background_call(*state.http_client, {}, 0.0, 16,
                                                                               lane.port(), std::chrono::seconds(30));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(posts.load(), 0u) << "the background call reached a busy engine";
  EXPECT_EQ(gate->waiting(), 1u);
  other.reset();
  caller.join();
  ASSERT_TRUE(reply && reply->has_value()) << (reply ? reply->error().message : "no reply");
  EXPECT_EQ(**reply, "filed");
  EXPECT_EQ(posts.load(), 1u);
  EXPECT_EQ(gate->holding() + gate->waiting(), 0u);
}

}  // namespace
}  // namespace sivo::chat
