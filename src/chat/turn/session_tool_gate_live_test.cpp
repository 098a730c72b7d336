// A near-miss tool call in a session chat turn repaired by the real tool gate: the node's lane
// supervisor starts llama-server with the tiny model as the gate, whose answers are held to a
// grammar; the chat lane is a scripted stand-in that streams the malformed call. The call the gate
// writes runs and its result reaches the chat lane's continuation request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/turn/session_chat_turn.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/testing/scripted_lane.h"
#include "chat/turn/testing/session_turn_fixture.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/env.h"
#include "core/log.h"
#include "db/stores/conversations.h"
#include "db/stores/users.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "lanes/testing/test_lane_config.h"
#include "operator/model/operator_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A grammar whose only sentence is `text`.
json gate_grammar_of(const std::string& text) {
  std::string literal;
  for (char c : text) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return {{"grammar", "root ::= \"" + literal + "\""}};
}

TEST(SessionToolGateLive, TheRealGateRepairsANearMissAndTheCallRuns) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  log::Capture capture;
  asio::io_context io;
  server::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  ASSERT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value());
  const int64_t cid = db::insert_conversation_row(*state->database, nullptr, "gate").value();

  MapEnv env;
  env.set("SIVO_LLAMA_SERVER_BIN", lanes::lane_assets::llama_server_for_tests().string());
  env.set("SIVO_TOOLGATE_GGUF", lanes::lane_assets::tiny_model_for_tests().string());
  auto supervisor =
      std::make_shared<lanes::LaneSupervisor>(lanes::testing::test_lane_config(dir.path(), &env, state->lanes));
  state->lanes->supervisor.set(supervisor);
  operator_::OperatorState& op = operator_::operator_state(*state);
  op.tool_gate_port = lanes::test_ports::quiet_free_port();
  // The tiny model reads the whole catalogue on a shared, busy machine: more time than the node's
  // limit, which a real gate model on its GPU meets.
  op.tool_gate_limit = std::chrono::seconds(90);
  op.tool_gate_request_extra = gate_grammar_of(R"({"arguments":{"expression":"6*7"},"name":"calculate"})");

  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& conn) {
    testing::stream_words(conn, {R"(Working it out: {"name": "calculate", "arguments": {expression: 6*7}})"});
  });
  lane.scripts.push_back([](sivo::testing::StubConnection& conn) {
    conn.send_response(
        200, "application/json",
        json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "That is 42."}}}}}}}.dump());
  });
  const SessionTurnServices s = testing::scripted_session_services(*state, lane.server.port());

  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
  testing::open_test_session(session, sink, *state);
  WsIn frame;
  frame.text = "work it out for me";
  frame.cid = cid;
  frame.client_message_id = "gate-1";
  auto done = asio::co_spawn(io, run_session_chat_turn(session, std::move(frame), s), asio::use_future);
  io.run();
  done.get();
  supervisor->shutdown();

  EXPECT_TRUE(capture.contains("[Sivo-Tools 1.0] starting tool-call gate lane on port " +
                               std::to_string(op.tool_gate_port)));
  EXPECT_TRUE(capture.contains("[ChatTools] Sivo-Tools repaired a near-miss tool call"));
  EXPECT_TRUE(capture.contains(R"([ChatTools] executing calculate {"expression":"6*7"})"));
  ASSERT_GE(lane.bodies.size(), 2u);
  const std::string handed = lane.bodies[1]["messages"].back().value("content", "");
  EXPECT_NE(handed.find("\n6*7 = 42\n"), std::string::npos) << handed;
  size_t dones = 0;
  for (const json& e : sink.events) dones += e.value("type", "") == "done" ? 1 : 0;
  EXPECT_EQ(dones, 1u);
}

}  // namespace
}  // namespace sivo::chat
