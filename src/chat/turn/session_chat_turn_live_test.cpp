// A session chat turn against the real llama-server with the tiny model: the message streams
// token events from the lane, ends with exactly one "done" naming the lane, and the reply is saved.
// The model's words are noise; the reply is bounded by the turn's reply allowance.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat/local/testing/tiny_engine.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/session_chat_turn.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/child_process.h"
#include "core/log.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class SessionTurnLive : public testing::TinyEngineSuite<SessionTurnLive, 1> {};

TEST_F(SessionTurnLive, MessageStreamsTokensAndEndsWithOneDone) {
  // Outlives the state's HTTP client, whose loop may still post the end of a dropped stream to it.
  asio::io_context io;
  server::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  ASSERT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value());
  state->lanes->api_keys.set(port_, keys_.key(port_));
  auto cid = db::insert_conversation_row(*state->database, nullptr, "live");
  ASSERT_TRUE(cid.has_value());

  SessionTurnServices services = default_session_turn_services(*state);
  services.admission.ensure_chat_lane_running = {};
  services.lane.main_lane_port = port_;
  services.lane.loaded_ollama_port = {};
  services.active_model = []() -> asio::awaitable<std::string> { co_return std::string("tiny-llama.gguf"); };
  services.resolve_window = [](std::string, uint32_t) -> asio::awaitable<lanes::ContextWindowResolution> {
    lanes::ContextWindowResolution r;
    r.context_window = r.desired_context_window = r.theoretical_context_window = 2048;
    co_return r;
  };
  services.chat_slots = [] { return 1u; };

  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
  session.sink = &sink;
  session.app = state.get();
  session.system_prompt = "You are a brief assistant.";
  WsIn frame;
  frame.text = "Say hello.";
  frame.cid = *cid;
  frame.client_message_id = "live-1";
  log::Capture capture;
  auto finished =
      asio::co_spawn(io, run_session_chat_turn(session, std::move(frame), services), asio::use_future);
  io.run();
  finished.get();

  // What the client shows: the streamed tokens, where a finishing "replace" (the tidied answer)
  // takes the place of everything shown before it.
  size_t tokens = 0;
  std::string streamed;
  std::vector<json> done;
  for (const json& e : sink.events) {
    if (e.value("type", "") == "token") {
      ++tokens;
      streamed += e["content"].get<std::string>();
    }
    if (e.value("type", "") == "replace") streamed = e["text"].get<std::string>();
    if (e.value("type", "") == "done") done.push_back(e);
  }
  EXPECT_GT(tokens, 0u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["source"], "local-stream:" + std::to_string(port_));
  EXPECT_EQ(done[0]["content"], "");
  EXPECT_EQ(sink.events.back()["type"], "done");

  auto rows = db::recent_messages(*state->database, *cid, -1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1]["role"], "assistant");
  EXPECT_EQ((*rows)[1]["content"], streamed);
}

}  // namespace
}  // namespace sivo::chat
