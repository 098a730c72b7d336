// The server-sent-events chat turn against a scripted engine on a real loopback socket and a real
// database file: the events of a local answer and what is saved, the refusal of a prompt that
// cannot fit, our system text ahead of a client's, a client that has gone, a context refusal
// answered with the older half dropped, and the coded error when no engine answers.
#include "chat/sse/sse_chat_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/context/prompt_prefix_monitor.h"
#include "chat/state/chat_time_limits.h"
#include "chat/state/chat_turn_state.h"
#include "chat/turn/testing/scripted_lane.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "core/time.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

using testing::delta;
using testing::ScriptedLane;
using testing::sse_chunk;
using testing::stream_words;

class SseTurnTest : public ::testing::Test {
 protected:
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  ScriptedLane lane;
  std::vector<std::string> events;
  bool client_gone = false;
  uint32_t window = 8192;
  log::Capture capture;

  int64_t conversation() {
    EXPECT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value());
    auto id = db::insert_conversation_row(*state->database, nullptr, "t");
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id ? *id : 0;
  }

  SseTurnServices services() {
    SseTurnServices s;
    const uint16_t lane_port = lane.server.port();
    // Every port of the turn reaches the scripted lane except the Ollama ports, which refuse.
    s.base_url = [lane_port](uint16_t port) {
      return port == lane_port ? "http://127.0.0.1:" + std::to_string(lane_port)
                               : std::string("http://127.0.0.1:1");
    };
    s.resolve_window = [this](const SseTurnRequest&,
                              uint32_t) -> asio::awaitable<lanes::ContextWindowResolution> {
      lanes::ContextWindowResolution r;
      r.context_window = r.desired_context_window = r.theoretical_context_window = window;
      r.backend_context_source = "test";
      co_return r;
    };
    s.probe_lane_ready = [](uint16_t) -> asio::awaitable<bool> { co_return true; };
    return s;
  }

  SseTurnRequest request(int64_t cid, std::vector<json> history, bool stored_user = false) {
    SseTurnRequest r;
    r.conversation_id = cid;
    r.history = std::move(history);
    r.user_text = r.history.empty() ? "" : r.history.back().value("content", "");
    r.user_message_stored = stored_user;
    r.model_spec = "tiny.gguf";
    r.lane_port = lane.server.port();
    r.app = state.get();
    r.events = [this](std::string data) -> asio::awaitable<bool> {
      if (client_gone) co_return false;
      events.push_back(std::move(data));
      co_return true;
    };
    return r;
  }

  void run(SseTurnRequest r, SseTurnServices s) {
    sivo::testing::run_awaitable(run_sse_chat_turn(std::move(r), std::move(s)));
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e == "[DONE]" ? e : json::parse(e).value("type", "?"));
    return out;
  }
  json stored(int64_t cid) { return *db::recent_messages(*state->database, cid, -1); }
};

TEST_F(SseTurnTest, ALocalAnswerStreamsTokensThenTheEndMarkerAndUsageAndIsSaved) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Hello", " there", "."}); });
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "hi"}}}), services());
  EXPECT_EQ(types(),
            (std::vector<std::string>{"response_status", "token", "token", "token", "[DONE]", "usage"}));
  const json usage = json::parse(events.back());
  EXPECT_EQ(usage["model"], "tiny.gguf");
  EXPECT_EQ(usage["engine_prompt_n"], 17);
  EXPECT_EQ(usage["context_window"], 8192);
  const json rows = stored(cid);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], "hi");  // not stored by the route: the turn stores it once
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], "Hello there.");
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["stream"], true);
  EXPECT_EQ(lane.bodies[0]["cache_prompt"], true);
  EXPECT_EQ(lane.bodies[0]["return_progress"], true);
  // The prompt head is watched for prefix breaks, and the engine's own prompt count is kept as the
  // conversation's measured reuse.
  EXPECT_TRUE(capture.contains("[PromptHead] conversation=" + std::to_string(cid)));
  const auto reuse = measured_reuse_table().find(cid);
  ASSERT_TRUE(reuse.has_value());
  EXPECT_EQ(reuse->engine_reprocessed_tokens, 17u);
}

TEST_F(SseTurnTest, OurSystemTextLeadsAndAClientSystemMessageFollowsIt) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Ok"}); });
  SseTurnServices s = services();
  s.build_system_prompt = [](const SseTurnRequest&) -> asio::awaitable<std::optional<TurnSystemPrompt>> {
    co_return TurnSystemPrompt{"SAFETY TEXT", false};
  };
  run(request(0, {json{{"role", "system"}, {"content", "You are a pirate."}},
                  json{{"role", "user"}, {"content", "hi"}}}),
      std::move(s));
  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& messages = lane.bodies[0]["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  const std::string system = messages[0]["content"];
  const auto ours = system.find("SAFETY TEXT");
  const auto theirs = system.find("You are a pirate.");
  ASSERT_NE(ours, std::string::npos) << system;
  ASSERT_NE(theirs, std::string::npos) << system;
  EXPECT_LT(ours, theirs);
  EXPECT_TRUE(capture.contains("[SSE] system block compact=false len=11"));
}

TEST_F(SseTurnTest, TheTurnIsCountedInFlightFromItsStartToItsEnd) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Counted", "."}); });
  ChatTurnState turns;
  int32_t while_answering = -1;
  SseTurnServices s = services();
  s.hold_inflight_turn = [&turns] {
    return std::make_shared<InflightTurnGuard>(turns.inflight.register_inflight_chat_turn());
  };
  s.first_visible_text = [&] { while_answering = turns.inflight.inflight_count(); };
  run(request(0, {json{{"role", "user"}, {"content", "hi"}}}), std::move(s));
  EXPECT_EQ(while_answering, 1);
  EXPECT_EQ(turns.inflight.inflight_count(), 0) << "the registration ends with the turn";
}

TEST_F(SseTurnTest, ARequestThatWentStaleWhileTheAppSleptIsRefusedWithoutAsking) {
  ManualClock clock;
  ChatActivityStamps stamps;  // no chat work, lane load or watchdog tick while it waited
  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
  SseTurnServices s = services();
  s.check_stale_request = [&](uint64_t arrived_at_ms) {
    return check_stale_chat_request(arrived_at_ms, stamps, clock);
  };
  SseTurnRequest stale = request(0, {json{{"role", "user"}, {"content", "hi"}}});
  stale.arrived_at_ms = now_ms - 10 * 60 * 1000;
  run(std::move(stale), std::move(s));
  EXPECT_EQ(types(), (std::vector<std::string>{"response_status", "done", "[DONE]"}));
  EXPECT_TRUE(lane.bodies.empty());
}

TEST_F(SseTurnTest, APromptThatCannotFitIsRefusedWithThreeEventsAndNothingIsAsked) {
  window = 2048;
  std::string huge;
  for (int i = 0; i < 4000; ++i) huge += "word ";
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", huge}}}), services());
  EXPECT_EQ(types(), (std::vector<std::string>{"response_status", "done", "[DONE]"}));
  EXPECT_TRUE(lane.bodies.empty());
  EXPECT_TRUE(stored(cid).empty());
  EXPECT_TRUE(
      capture.contains("[ContextFit] cannot fit: refusing the turn rather than sending it cut (sse)"));
}

TEST_F(SseTurnTest, AClientThatHasGoneStillGetsItsTurnSaved) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Saved", " anyway"}); });
  client_gone = true;
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "hi"}}}), services());
  EXPECT_TRUE(events.empty());
  const json rows = stored(cid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "Saved anyway");
}

TEST_F(SseTurnTest, AContextRefusalIsAskedAgainWithTheOlderHalfDropped) {
  lane.scripts.push_back([](auto& c) {
    c.send_response(400, "application/json",
                    R"({"error":{"message":"the request exceeds the available context size"}})");
  });
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Shorter"}); });
  std::vector<json> history;
  for (int i = 0; i < 6; ++i) {
    history.push_back(json{{"role", "user"}, {"content", "question " + std::to_string(i)}});
    history.push_back(json{{"role", "assistant"}, {"content", "answer " + std::to_string(i)}});
  }
  history.push_back(json{{"role", "user"}, {"content", "last"}});
  run(request(0, history), services());
  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_LT(lane.bodies[1]["messages"].size(), lane.bodies[0]["messages"].size());
  EXPECT_TRUE(capture.contains("[LocalStream] rebuilding from the checkpoint: dropped"));
  EXPECT_EQ(types().back(), "usage");
}

TEST_F(SseTurnTest, NoEngineAnsweringEndsWithOneCodedErrorAndNoEndMarker) {
  lane.scripts.push_back([](auto& c) { c.send_response(503, "text/plain", "loading"); });
  run(request(0, {json{{"role", "user"}, {"content", "hi"}}}), services());
  const auto t = types();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "error");
  EXPECT_EQ(std::count(t.begin(), t.end(), "[DONE]"), 0);
  const json error = json::parse(events.back());
  EXPECT_TRUE(error["code"].is_string());
  EXPECT_TRUE(error["headline"].is_string());
}

}  // namespace
}  // namespace sivo::chat
