// The stable history cap: limits from the slot size, the trim down to the low-water mark, the
// replay of recorded cuts, and the log line.
#include "chat/context/history_cap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/state/chat_state.h"
#include "context/testing/context_messages.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/prompt_support.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

using context::MessageList;
using context::testing::msg;
using context::testing::tok;

// A model name without a family adjustment: the test texts count exactly.
constexpr std::string_view kModel = "m";

class HistoryCapTest : public ::testing::Test {
 protected:
  // A 1000-token system block, 500-token turns, and a live question making `history` tokens.
  static MessageList conversation(uint32_t history) {
    MessageList m{msg("system", tok(1000))};
    uint32_t left = history;
    while (left > 1500) {
      m.push_back(msg("user", tok(500)));
      m.push_back(msg("assistant", tok(500)));
      left -= 1000;
    }
    m.push_back(msg("user", tok(left)));
    return m;
  }

  ContextCheckpointMap checkpoints_;
  std::atomic<uint32_t> remembered_{0};
};

TEST_F(HistoryCapTest, LimitsFollowTheSlotSizeAndTheSetting) {
  struct Case {
    const char* name;
    std::optional<uint32_t> slot;
    uint32_t block;
    std::optional<std::string> setting;
    uint32_t cap, low_water;
  };
  const Case cases[] = {
      {"no slot size ever read", std::nullopt, 1000, std::nullopt, 2048, 1024},
      {"a zero reading is no reading", 0u, 1000, std::nullopt, 2048, 1024},
      {"16384 slots less the block and a 2048 reserve", 16384u, 1000, std::nullopt, 13336, 6668},
      {"the setting lowers the cap", 16384u, 1000, "4000", 4000, 2000},
      {"a larger setting leaves it", 16384u, 1000, "20000", 13336, 6668},
      {"an unparsable setting is ignored", 16384u, 1000, "lots", 13336, 6668},
      {"subtractions stop at zero", 4096u, 5000, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remembered_.store(0);
    const HistoryCapLimits l = history_cap_limits(remembered_, c.slot, c.block, c.setting);
    EXPECT_EQ(l.cap, c.cap);
    EXPECT_EQ(l.low_water, c.low_water);
  }
}

TEST_F(HistoryCapTest, AFailedReadUsesTheRememberedSize) {
  history_cap_limits(remembered_, 16384u, 0, std::nullopt);
  EXPECT_EQ(history_cap_limits(remembered_, std::nullopt, 1000, std::nullopt).cap, 13336u);
}

TEST_F(HistoryCapTest, ShortListsAreLeftAlone) {
  MessageList m{msg("system", tok(1000)), msg("user", tok(5000))};
  const MessageList before = m;
  log::Capture cap;
  apply_stable_history_cap({7, std::string(kModel), 2048u, std::nullopt}, m, checkpoints_);
  EXPECT_EQ(m, before);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(HistoryCapTest, AtTheCapNothingIsCutAndOneTokenMoreTrimsToTheLowWater) {
  MessageList kept = conversation(13336);
  ASSERT_EQ(lanes::non_system_message_tokens(kModel, kept), 13336u);
  const MessageList before = kept;
  {
    log::Capture cap;
    apply_stable_history_cap({7, std::string(kModel), 16384u, std::nullopt}, kept, checkpoints_);
    EXPECT_EQ(kept, before);
    EXPECT_TRUE(cap.lines().empty());
  }
  MessageList over = conversation(13337);
  log::Capture cap;
  apply_stable_history_cap({7, std::string(kModel), 16384u, std::nullopt}, over, checkpoints_);
  EXPECT_LE(lanes::non_system_message_tokens(kModel, over), 6668u);
  EXPECT_EQ(over.front(), before.front());             // the system block stays
  EXPECT_EQ(over.back(), conversation(13337).back());  // so does the live question
  EXPECT_TRUE(cap.contains(
      "[HistoryCap] cid=7 cap=13336 low_water=6668 block_tokens=1000 conversation_tokens=13337->"));
  EXPECT_TRUE(cap.contains("replayed=false"));
  EXPECT_EQ(checkpoints_.size(), 1u);
}

TEST_F(HistoryCapTest, RecordedCutsAreReplayedOnTheNextTurn) {
  MessageList first = conversation(13337);
  apply_stable_history_cap({9, std::string(kModel), 16384u, std::nullopt}, first, checkpoints_);
  // The next turn loads the full stored history again, plus a new exchange.
  MessageList next = conversation(13337);
  next.push_back(msg("assistant", tok(10)));
  next.push_back(msg("user", tok(10)));
  log::Capture cap;
  apply_stable_history_cap({9, std::string(kModel), 16384u, std::nullopt}, next, checkpoints_);
  EXPECT_LE(lanes::non_system_message_tokens(kModel, next), 6668u + 20u);
  EXPECT_TRUE(cap.contains("replayed=true"));
  EXPECT_TRUE(cap.contains("dropped_turns=0"));
}

TEST_F(HistoryCapTest, ForTheServerTheLaneSlotsAndTheSettingSetTheCap) {
  sivo::testing::StubHttpServer lane(
      [](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
        // The lane answers only with the node's lane key, as a keyed llama-server does.
        if (req.header("authorization") != "Bearer cap-node")
          c.send_response(401, "text/plain", "no key");
        else if (req.target == "/slots")
          c.send_response(200, "application/json", R"([{"id":0,"n_ctx":16384},{"id":1,"n_ctx":16384}])");
        else
          c.send_response(404, "text/plain", "no");
      });
  sivo::testing::TempDir dir;
  server::AppStateInit init;
  auto db = db::Database::open(dir.file("cap.db"));
  ASSERT_TRUE(db.has_value());
  init.database = *db;
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = lane.port(), .operator_lane = 0});
  init.lanes->api_keys.set(lane.port(), "cap-node");
  ASSERT_TRUE(db::upsert_setting(**db, nullptr, 1, "chat_stable_history_cap_tokens", "4000").has_value());
  server::AppState state(std::move(init));

  MessageList m = conversation(13337);
  log::Capture cap;
  sivo::testing::run_awaitable(apply_stable_history_cap(state, 11, std::string(kModel), m));
  EXPECT_EQ(chat_state(state).remembered_slot_size.load(), 16384u);
  EXPECT_LE(lanes::non_system_message_tokens(kModel, m), 2000u);
  EXPECT_TRUE(cap.contains("[HistoryCap] cid=11 cap=4000 low_water=2000 block_tokens=1000"));

  // Shared probes answer a second turn from their short cache: one more slot read for two turns.
  const size_t reads = lane.requests().size();
  lanes::BackendWindowProbes probes(*state.http_client, SystemClock::instance(),
                                    {lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()},
                                    &state.lanes->api_keys);
  for (int turn = 0; turn < 2; ++turn) {
    MessageList again = conversation(13337);
    sivo::testing::run_awaitable(apply_stable_history_cap(state, 12, std::string(kModel), again, &probes));
    EXPECT_LE(lanes::non_system_message_tokens(kModel, again), 2000u);
  }
  EXPECT_EQ(lane.requests().size(), reads + 1);
}

}  // namespace
}  // namespace sivo::chat
