// A whole session chat turn against a stand-in chat lane on a real loopback socket and a real
// database file: the streamed tokens, one "done" and the saved reply; a refusal for size answered
// again with the older half of the conversation dropped; two refusals explained; no lane at all;
// and a reply the client stops half-way.
#include "core/testing/closed_port.h"
#include "chat/reply/node_texts.h"
#include "chat/turn/session_chat_turn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/image_description.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/testing/scripted_lane.h"
#include "chat/turn/testing/session_turn_fixture.h"
#include "chat/turn/testing/stored_providers.h"
#include "chat/turn/testing/test_pictures.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/peer_links.h"
#include "db/stores/users.h"
#include "mesh/peer_list.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/run/operator_services.h"
#include "operator/testing/scripted_services.h"
#include "server/task_runner.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

using testing::complete_with;
using testing::delta;
using testing::provider_row;
using testing::sse_chunk;
using testing::store_providers;
using testing::stream_words;
using StandInLane = testing::ScriptedLane;

// A named session of the account that still runs "build the club site".
void hold_named_session(server::AppState& state, int64_t account_id) {
  operator_::operator_jobs(state).book.write([&](operator_::SessionBook& book) {
    book.sessions["named"] = operator_::OperatorSessionEntry{.job_id = std::nullopt,
                                                             .task_id = "named-1",
                                                             .task = "build the club site",
                                                             .status = "running",
                                                             .result = std::nullopt,
                                                             .conversation_id = 0,
                                                             .is_background = false,
                                                             .account_id = account_id};
  });
}

void refuse_for_size(sivo::testing::StubConnection& c) {
  c.send_response(400, "application/json",
                  R"({"error":{"message":"the request exceeds the maximum context length of the model"}})");
}

// The session's socket as a list of the texts sent; `on_send` may act on each one.
// The node's routing services with the lane reads replaced: the classifier answers `intent`, the
// missing-facts read answers `facts` (and is counted), the wording answers `worded`.
struct RoutingLaneStandIns {
  json intent;
  std::string facts = "[]";
  std::string worded;
  int facts_reads = 0;

  void install(SessionTurnServices& s, server::AppState& state) {
    s.routing = [this, &state](const RequestContext& ctx) {
      TurnRoutingServices r = node_turn_routing_services(state, ctx, 0);
      r.classify = [this](std::string) -> asio::awaitable<json> { co_return intent; };
      r.semantic_read = [this](SemanticReadRequest) -> asio::awaitable<SemanticReadOutcome> {
        ++facts_reads;
        co_return SemanticReadOutcome{true, facts};
      };
      r.word_reply = [this](json) -> asio::awaitable<std::string> { co_return worded; };
      return r;
    };
  }
};

class SessionChatTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cid = testing::owner_conversation(*state);
    testing::open_test_session(session, sink, *state);
  }

  SessionTurnServices services(uint16_t lane_port) {
    SessionTurnServices s = testing::scripted_session_services(*state, lane_port);
    return s;
  }
  // The same with the routing reads answered by `reads`.
  SessionTurnServices routed_services(uint16_t lane_port, RoutingLaneStandIns& reads) {
    SessionTurnServices s = services(lane_port);
    reads.install(s, *state);
    return s;
  }
  // One turn of `message` that the lane answers with these words, the routing reads left as they
  // are.
  void run_answered_turn(StandInLane& lane, std::vector<std::string> words, const std::string& message) {
    lane.scripts.push_back([words](sivo::testing::StubConnection& c) { stream_words(c, words); });
    RoutingLaneStandIns reads;
    run_turn(message, routed_services(lane.server.port(), reads));
  }

  // Runs one turn to its end; without a client message id the frame gets the next "m-N".
  void run_turn(const std::string& text, const SessionTurnServices& s,
                std::optional<std::string> model = std::nullopt,
                std::optional<std::string> client_message_id = std::nullopt) {
    WsIn frame;
    frame.text = text;
    frame.cid = cid;
    frame.model = std::move(model);
    frame.client_message_id =
        client_message_id ? std::move(*client_message_id) : "m-" + std::to_string(++frames);
    testing::run_turn_to_end(io, session, std::move(frame), s);
  }

  // Runs one turn of a frame built by the test.
  void run_frame(WsIn frame, const SessionTurnServices& s) {
    frame.cid = cid;
    if (!frame.client_message_id) frame.client_message_id = "m-" + std::to_string(++frames);
    testing::run_turn_to_end(io, session, std::move(frame), s);
  }

  // Earlier exchanges of the conversation, which the turn reads back as its history.
  void store_history(int exchanges) {
    for (int i = 0; i < exchanges; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(
          db::append_chat_message_row(*state->database, cid, "user", "old question " + n, std::nullopt));
      ASSERT_TRUE(
          db::append_chat_message_row(*state->database, cid, "assistant", "old answer " + n, std::nullopt));
    }
  }

  std::vector<std::string> stored_roles() {
    std::vector<std::string> roles;
    auto rows = db::recent_messages(*state->database, cid, -1);
    if (!rows) return roles;
    for (const json& row : *rows) roles.push_back(row.value("role", ""));
    return roles;
  }
  std::string stored_reply() { return testing::newest_stored_reply(*state->database, cid); }

  // Declared first, so it outlives the state's HTTP client, whose loop may still post the end of a
  // dropped stream to it.
  asio::io_context io;
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  int64_t cid = 0;
  int frames = 0;
  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
  log::Capture capture;
};

TEST_F(SessionChatTurnTest, StreamsTokensEndsWithOneDoneAndSavesTheReply) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Hello", " there", "!"}); });
  run_turn("hi", services(lane.server.port()));

  EXPECT_EQ(sink.tokens(), "Hello there!");
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], "");
  EXPECT_EQ(done[0]["model"], "tiny.gguf");
  EXPECT_EQ(done[0]["source"], "local-stream:" + std::to_string(lane.server.port()));
  EXPECT_EQ(sink.of_type("usage").size(), 1u);
  EXPECT_EQ(sink.events.back()["type"], "done");
  EXPECT_EQ(stored_reply(), "Hello there!");
  EXPECT_EQ(stored_roles(), (std::vector<std::string>{"user", "assistant"}));

  // The request led with the session's system prompt and ended with the message.
  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& body = lane.bodies[0];
  EXPECT_EQ(body["messages"][0]["content"], "You are a test assistant.");
  EXPECT_EQ(body["messages"].back()["content"], "hi");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["cache_prompt"], true);

  // The next turn carries the exchange.
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Again"}); });
  run_turn("and again", services(lane.server.port()));
  ASSERT_EQ(lane.bodies.size(), 2u);
  const json& second = lane.bodies[1]["messages"];
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second[second.size() - 2]["content"], "Hello there!");
}

// The memory recalled for the message reaches the answer's request, at the end of the session's
// system prompt as known facts (the message stays the person's words), without a pre-think read in
// hand; an empty recall adds nothing.
TEST_F(SessionChatTurnTest, TheRecalledMemoryJoinsTheSystemTextTheAnswerIsAskedWith) {
  const std::string block = "Private background recall. Relevant memory:\n- [facts] my sister Ana lives in Lisbon";
  struct Case {
    const char* name;
    std::optional<json> recalled;
  };
  const Case cases[] = {
      {"something recalled", json{{"role", "system"}, {"content", block}}},
      {"nothing recalled", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInLane lane;
    lane.scripts.push_back([](sivo::testing::StubConnection& conn) { stream_words(conn, {"Lisbon."}); });
    SessionTurnServices s = services(lane.server.port());
    std::vector<std::pair<std::string, bool>> asked;
    s.recall_memory = [&](const RequestContext&, int64_t, const std::string& query, bool personal) {
      asked.emplace_back(query, personal);
      return c.recalled;
    };
    run_turn("Which city is my sibling in?", s);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "Which city is my sibling in?");
    EXPECT_FALSE(asked[0].second) << "no read ran, so none asked about the person's past";
    ASSERT_EQ(lane.bodies.size(), 1u);
    const json& messages = lane.bodies[0]["messages"];
    EXPECT_EQ(messages[0]["content"],
              c.recalled ? "You are a test assistant.\n\n" + std::string(kKnownFactsHead) +
                               "\n- my sister Ana lives in Lisbon"
                         : std::string("You are a test assistant."));
    const std::string last = messages.back()["content"];
    EXPECT_TRUE(last.starts_with("Which city is my sibling in?")) << last;
    EXPECT_EQ(last.find("Lisbon"), std::string::npos) << last;
    EXPECT_EQ(messages.dump().find("Private background recall"), std::string::npos) << messages;
  }
}

TEST_F(SessionChatTurnTest, LaterTurnsHoldTheRunningConversationUnderTheHistoryCap) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"One"}); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Two"}); });
  SessionTurnServices s = services(lane.server.port());
  std::vector<size_t> capped;  // the size of the list each time it was held to the cap
  s.cap_history = [&capped](int64_t, std::string, std::vector<json>& messages) -> asio::awaitable<void> {
    capped.push_back(messages.size());
    messages.erase(messages.begin() + 1, messages.end());  // this stand-in cap keeps the system prompt alone
    co_return;
  };
  run_turn("first", s);
  // The first turn's list was just rebuilt and capped by admission; once answered on the chat lane
  // it is capped for the next turn, so that turn's start can be prefilled: system, "first" and its
  // answer.
  EXPECT_EQ(capped, (std::vector<size_t>{3}));
  run_turn("second", s);
  EXPECT_EQ(capped, (std::vector<size_t>{3, 3})) << "the second turn took the list as it was capped";
  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[1]["messages"].size(), 2u);  // what the cap left, and the new message
}

TEST_F(SessionChatTurnTest, WithoutThePrefillTheNextTurnCapsTheListItself) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"One"}); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Two"}); });
  SessionTurnServices s = services(lane.server.port());
  s.prefill_next_turn = {};
  std::vector<size_t> capped;
  s.cap_history = [&capped](int64_t, std::string, std::vector<json>& messages) -> asio::awaitable<void> {
    capped.push_back(messages.size());
    co_return;
  };
  run_turn("first", s);
  EXPECT_TRUE(capped.empty());
  run_turn("second", s);
  EXPECT_EQ(capped, (std::vector<size_t>{3}));
}

// After each turn answered on the chat lane, the lane is handed the start of the next turn's
// prompt: every later request is that list and its own new message, so the engine keeps the
// conversation (cut by the history cap included) and reads only the new message.
TEST_F(SessionChatTurnTest, TheNextPromptsStartIsPrefilledAfterATurnOnTheChatLane) {
  StandInLane lane;
  for (const char* word : {"One", "Two", "Three"}) {
    const std::string w = word;
    lane.scripts.push_back([w](sivo::testing::StubConnection& c) { stream_words(c, {w}); });
  }
  SessionTurnServices s = services(lane.server.port());
  // A stand-in cap that keeps the system prompt and the newest exchange.
  s.cap_history = [](int64_t, std::string, std::vector<json>& messages) -> asio::awaitable<void> {
    if (messages.size() > 3) messages.erase(messages.begin() + 1, messages.end() - 2);
    co_return;
  };
  std::vector<std::pair<int64_t, json>> prefills;
  s.prefill_next_turn = [&prefills](const asio::any_io_executor&, int64_t conversation_id,
                                    std::vector<json> messages) {
    prefills.emplace_back(conversation_id, json(messages));
  };
  run_turn("first question", s);
  run_turn("second question", s);
  run_turn("third question", s);
  ASSERT_EQ(prefills.size(), 3u);
  ASSERT_EQ(lane.bodies.size(), 3u);
  for (size_t turn = 1; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    EXPECT_EQ(prefills[turn - 1].first, cid);
    json sent = lane.bodies[turn]["messages"];
    ASSERT_GE(sent.size(), 2u);
    sent.erase(sent.end() - 1);
    EXPECT_EQ(sent, prefills[turn - 1].second);
  }
  // The last prefill holds the cut conversation: the system prompt and the third exchange.
  const json& last = prefills[2].second;
  ASSERT_EQ(last.size(), 3u) << last.dump();
  EXPECT_EQ(last[0]["role"], "system");
  EXPECT_EQ(last[1], (json{{"role", "user"}, {"content", "third question"}}));
  EXPECT_EQ(last[2]["role"], "assistant");
}

TEST_F(SessionChatTurnTest, OllamaModelStreamsFromTheOllamaPortThatAnswers) {
  StandInLane lane;
  sivo::testing::StubHttpServer ollama([](const sivo::testing::StubRequest& request,
                                          sivo::testing::StubConnection& c) {
    if (request.target != "/api/chat") return;
    c.send_head(200, "application/x-ndjson");
    for (const char* piece : {"Hi", " from", " <|tool_call_start|>x<|tool_call_end|>Ollama"})
      c.send(json{{"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}.dump() + "\n");
    c.send(json{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}}.dump() + "\n");
  });
  SessionTurnServices s = services(lane.server.port());
  const uint16_t stand_in = ollama.port();
  s.lane.base_url = [stand_in](uint16_t) { return "http://127.0.0.1:" + std::to_string(stand_in); };
  s.lane.probe_alive = [](uint16_t port) -> asio::awaitable<bool> { co_return port == 11435; };
  run_turn("hello", s, "qwen3:8b", "ollama-1");

  EXPECT_EQ(lane.completions(), 0u);
  ASSERT_EQ(ollama.request_count(), 1u);
  const json body = json::parse(ollama.requests()[0].body);
  EXPECT_EQ(body["model"], "qwen3:8b");
  EXPECT_FALSE(body.contains("think"));  // no triage asked for thinking
  EXPECT_EQ(sink.tokens(), "Hi from Ollama");
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["source"], "local-stream:11435");
  EXPECT_TRUE(capture.contains("[PortTrace] prefer_ollama=true preferred=None best=11434 alive=[11435]"));
}

TEST_F(SessionChatTurnTest, TheHighestRankedFailureOfTheCandidatesIsExplained) {
  // The first Ollama port fails with a server error (unreachable), the second answers with no text
  // (a higher rank), the third refuses the request (between the two).
  sivo::testing::StubHttpServer broken(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(500, "text/plain", "boom");
      });
  sivo::testing::StubHttpServer silent(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_head(200, "application/x-ndjson");
        c.send(json{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}}.dump() + "\n");
      });
  sivo::testing::StubHttpServer refusing(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(403, "text/plain", "not allowed");
      });
  StandInLane lane;
  SessionTurnServices s = services(lane.server.port());
  // The chat lane stays reachable for the fast lane, which a short message tries after its stream.
  std::map<uint16_t, uint16_t> routes = {{11434, broken.port()},
                                         {11435, silent.port()},
                                         {11436, refusing.port()},
                                         {lane.server.port(), lane.server.port()}};
  s.lane.base_url = [routes](uint16_t port) { return "http://127.0.0.1:" + std::to_string(routes.at(port)); };
  s.lane.probe_alive = [](uint16_t port) -> asio::awaitable<bool> { co_return port != 11437; };
  run_turn("hello", s, "qwen3:8b", "ranks-1");

  EXPECT_EQ(broken.request_count() + silent.request_count() + refusing.request_count(), 3u);
  const auto errors = sink.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "EMPTY_GENERATION");
  EXPECT_EQ(errors[0]["headline"], "qwen3:8b finished without writing an answer");
  EXPECT_NE(errors[0]["content"].get<std::string>().find("It produced no text at all."), std::string::npos);
  EXPECT_TRUE(capture.contains("[LocalLlama] streaming request returned 500: boom"));
  EXPECT_TRUE(capture.contains(
      "[LocalLlama] the lane on 11435 finished with no answer: It produced no text at all."));
  EXPECT_EQ(stored_roles(), (std::vector<std::string>{"user"}));
}

TEST_F(SessionChatTurnTest, LongMessageShowsThePreReadThoughtBeforeTheAnswer) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"content", "I will read the whole text first."}}}}}},
                         {"timings", {{"prompt_per_second", 900.0}}}}
                        .dump());
  });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Done reading."}); });
  run_turn("Summarise this: " + std::string(1400, 'x'), services(lane.server.port()));

  ASSERT_EQ(lane.completions(), 2u);
  EXPECT_EQ(lane.bodies[0]["stream"], false);
  std::vector<std::string> types;
  for (const json& e : sink.events) {
    const std::string type = e.value("type", "");
    if (type == "thinking_start" || type == "thinking_delta" || type == "thinking_end" || type == "token")
      types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"thinking_start", "thinking_delta", "thinking_end", "token"}));
  EXPECT_EQ(sink.of_type("thinking_delta").at(0)["text"], "I will read the whole text first.");
  EXPECT_EQ(chat_state(*state).turns->measured_prompt_speed.load(), 900u);
  EXPECT_TRUE(capture.contains("[PreRead] "));
}

TEST_F(SessionChatTurnTest, RefusalForSizeIsAskedOnceMoreWithTheOlderHalfDropped) {
  StandInLane lane;
  lane.scripts.push_back(refuse_for_size);
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Fits now"}); });
  store_history(4);
  run_turn("newest question", services(lane.server.port()));

  ASSERT_EQ(lane.completions(), 2u);
  EXPECT_LT(lane.bodies[1]["messages"].size(), lane.bodies[0]["messages"].size());
  EXPECT_EQ(lane.bodies[1]["messages"][0]["role"], "system");
  EXPECT_EQ(lane.bodies[1]["messages"].back()["content"], "newest question");
  EXPECT_EQ(sink.tokens(), "Fits now");
  EXPECT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_TRUE(sink.of_type("error").empty());
  EXPECT_TRUE(capture.contains("[LocalLlama] rebuilding from the checkpoint: dropped"));
}

TEST_F(SessionChatTurnTest, SecondRefusalForSizeIsExplainedAndNothingIsSaved) {
  StandInLane lane;
  lane.scripts.push_back(refuse_for_size);
  lane.scripts.push_back(refuse_for_size);
  store_history(3);
  run_turn("newest question", services(lane.server.port()));

  // The stream twice, then the fast lane and the non-streamed call, which get no answer either.
  EXPECT_EQ(lane.completions(), 4u);
  const auto errors = sink.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "CONTEXT_CAPACITY");
  const std::string content = errors[0]["content"];
  EXPECT_NE(content.find("oldest messages dropped."), std::string::npos) << content;
  EXPECT_NE(content.find(" I asked again with the oldest messages dropped, and it still did not fit."),
            std::string::npos)
      << content;
  EXPECT_TRUE(sink.of_type("done").empty());
  EXPECT_EQ(stored_roles().back(), "user");  // no reply was stored after the message
}

TEST_F(SessionChatTurnTest, NothingListeningGivesTheCodedErrorAndSavesNothing) {
  const sivo::testing::RefusingLoopbackPort refusing;
  const uint16_t dead_port = refusing.port();
  SessionTurnServices s = services(dead_port);
  s.lane.probe_health = [](uint16_t) -> asio::awaitable<bool> { co_return true; };
  run_turn("hello?", s);

  const auto errors = sink.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "BACKEND_UNAVAILABLE");
  EXPECT_EQ(errors[0]["headline"], "Nothing answered at tiny.gguf");
  EXPECT_NE(errors[0]["content"].get<std::string>().find("Nothing was listening on port " +
                                                         std::to_string(dead_port)),
            std::string::npos);
  EXPECT_TRUE(sink.of_type("done").empty());
  EXPECT_TRUE(sink.of_type("token").empty());
  EXPECT_EQ(stored_reply(), "");
  EXPECT_TRUE(capture.contains("[PortTrace] prefer_ollama=false"));
}

TEST_F(SessionChatTurnTest, StaleMessageIsRefusedWithoutAskingTheLane) {
  StandInLane lane;
  SessionTurnServices s = services(lane.server.port());
  s.lane.check_stale = [] { return std::optional<std::string>("That message waited too long."); };
  run_turn("hello?", s);

  EXPECT_EQ(lane.completions(), 0u);
  EXPECT_EQ(sink.events.back(), (json{{"type", "done"}, {"content", "That message waited too long."}}));
  EXPECT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_EQ(stored_roles(), (std::vector<std::string>{"user"}));
}

TEST_F(SessionChatTurnTest, LaneThatNeverComesBackEndsWithTheLoadingError) {
  const sivo::testing::RefusingLoopbackPort refusing;
  const uint16_t dead_port = refusing.port();
  SessionTurnServices s = services(dead_port);
  s.lane.wait_for_lane = [](uint16_t, std::chrono::seconds) -> asio::awaitable<bool> { co_return false; };
  run_turn("hello?", s);

  std::vector<std::string> types;
  for (const json& e : sink.events) types.push_back(e.value("type", ""));
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(sink.of_type("response_status").back()["stage"], "local_model_reload");
  EXPECT_EQ(sink.of_type("error").at(0)["content"], "The local model is still loading — try again shortly");
  EXPECT_EQ(sink.events.back(), (json{{"type", "done"}, {"content", ""}}));
  EXPECT_EQ(stored_reply(), "");
}

TEST_F(SessionChatTurnTest, StopHalfWayDeliversThePartialAnswerOnce) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.send(sse_chunk(delta("Partial")));
    c.send(sse_chunk(delta(" answer")));
    c.wait_release();  // the lane would go on; only the stop ends the stream
  });
  sink.on_send = [this](const json& event) {
    if (event.value("type", "") == "token" && event.value("content", "") == " answer")
      session.turn_cancel->cancel();
  };
  run_turn("tell me a long story", services(lane.server.port()));

  EXPECT_EQ(sink.tokens(), "Partial answer");
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], "");
  EXPECT_EQ(stored_reply(), "Partial answer");
  EXPECT_TRUE(sink.of_type("error").empty());
}

TEST_F(SessionChatTurnTest, StopBeforeAnyTextEndsWithAnEmptyDoneAndNothingSaved) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.wait_release();
  });
  session.turn_cancel->cancel();
  run_turn("never mind", services(lane.server.port()));

  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], "");
  EXPECT_TRUE(sink.of_type("error").empty());
  EXPECT_EQ(stored_reply(), "");
}

// The routing announcements among the events (admission sends a plain status before them).
std::vector<json> triage_statuses(const std::vector<json>& events) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.value("type", "") == "response_status" && e.contains("stage1_triage")) out.push_back(e);
  return out;
}

size_t index_of_event(const std::vector<json>& events, const std::string& type, bool triage = false) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].value("type", "") == type && (!triage || events[i].contains("stage1_triage"))) return i;
  return events.size();
}

TEST_F(SessionChatTurnTest, RoutedTurnShowsTheAcknowledgementAndAnnouncesItsLaneBeforeTheAnswer) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Fine"}); });
  SessionTurnServices s = services(lane.server.port());
  RoutingLaneStandIns reads;
  reads.intent = json{{"intent", "chat"}, {"confidence", 0.9}, {"ack", " One moment "}};
  reads.install(s, *state);
  run_turn("how are you", s);

  const auto status = triage_statuses(sink.events);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["content"], "Answering...");
  EXPECT_GE(status[0]["elapsed_ms"].get<uint64_t>(), 1u);
  EXPECT_EQ(status[0]["stage1_triage"], json({{"stage", "triage"},
                                              {"route", "direct"},
                                              {"deep_think", false},
                                              {"reason", "simple_recall_or_direct_answer"}}));
  const auto acks = sink.of_type("thinking_delta");
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks[0]["text"], "One moment");
  EXPECT_LT(index_of_event(sink.events, "thinking_start"),
            index_of_event(sink.events, "response_status", true));
  EXPECT_LT(index_of_event(sink.events, "response_status", true), index_of_event(sink.events, "token"));
  EXPECT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_GT(chat_state(*state).turns->triage_average_ms.load(), 0u);
}

// The operator's entry of the state, recording what each run was given; each run sends one event.
struct RecordingOperatorEntry {
  std::vector<std::string> requests;
  void install(server::AppState& state) {
    operator_::OperatorServices services = operator_::default_operator_services();
    operator_::testing::script_starter(services).start =
        [this](server::AppState&,
               operator_::OperatorRunRequest request) -> asio::awaitable<operator_::OperatorResult> {
      requests.push_back(request.request);
      request.events->emit(json{{"type", "op_todo_update"}, {"items", json::array()}});
      request.events->close();
      operator_::OperatorResult result;
      result.summary = "Wrote the game.";
      result.status = "done";
      co_return result;
    };
    operator_::install_operator_services(state, std::move(services));
  }
};

// The turn's services on the scripted lane with the routing reads' stand-ins; its operator work
// goes to `entry`.
SessionTurnServices operator_turn_services(server::AppState& state, StandInLane& lane,
                                           RoutingLaneStandIns& reads, RecordingOperatorEntry& entry) {
  SessionTurnServices s = testing::scripted_session_services(state, lane.server.port());
  reads.install(s, state);
  entry.install(state);
  return s;
}

TEST_F(SessionChatTurnTest, OperatorRouteIsHandedToTheOperatorWithItsEventsOnTheSocket) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Built", " in chat"}); });
  RoutingLaneStandIns reads;
  RecordingOperatorEntry entry;
  SessionTurnServices s = operator_turn_services(*state, lane, reads, entry);
  WsIn frame;
  frame.text = "make a snake game";
  frame.mode = "operator";
  run_frame(std::move(frame), s);

  EXPECT_EQ(reads.facts_reads, 1);  // nothing missing: the turn goes on
  EXPECT_EQ(lane.completions(), 0u) << "the chat lane is not asked";
  // The run's task is the message under what the conversation has settled so far.
  ASSERT_EQ(entry.requests.size(), 1u);
  EXPECT_TRUE(entry.requests[0].starts_with("## Shared conversation context\n")) << entry.requests[0];
  EXPECT_TRUE(entry.requests[0].ends_with("\n\n## Operator request\nmake a snake game")) << entry.requests[0];
  std::vector<std::string> types;
  for (const json& e : sink.events) types.push_back(e.value("type", ""));
  const auto at = [&](const std::string& type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  ASSERT_LT(at("op_run_finished"), static_cast<long>(types.size())) << json(types).dump();
  EXPECT_LT(at("op_run_started"), at("op_todo_update"));
  EXPECT_LT(at("op_todo_update"), at("op_run_finished"));
  const auto statuses = sink.of_type("response_status");
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const json& e) { return e.value("operator_dispatch", false); }));
  EXPECT_EQ(sink.of_type("op_run_finished")[0]["status"], "done");
  EXPECT_EQ(stored_reply(), "Wrote the game.") << "the closing message is the conversation's";
  EXPECT_EQ(triage_statuses(sink.events).size(), 1u);
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u) << "the turn ends once";
  EXPECT_EQ(done[0]["content"], "Wrote the game.");
  EXPECT_LT(at("op_run_finished"), at("done"));

  // Once the first run has ended, the next message with the command word runs without it.
  sink.events.clear();
  WsIn again;
  again.text = "/op and a score board";
  run_frame(std::move(again), s);
  ASSERT_EQ(entry.requests.size(), 2u);
  EXPECT_TRUE(entry.requests[1].ends_with("\n\n## Operator request\nand a score board")) << entry.requests[1];
  EXPECT_NE(entry.requests[1].find("- assistant: Wrote the game.\n"), std::string::npos)
      << "the follow-up hears what the first run said";
}

// While a named session of the person still works, new operator work from the chat waits behind it
// as a queued job with its watch link; no second run starts.
TEST_F(SessionChatTurnTest, OperatorWorkWhileANamedSessionOfThePersonWorksIsQueuedBehindIt) {
  StandInLane lane;
  RoutingLaneStandIns reads;
  RecordingOperatorEntry entry;
  SessionTurnServices s = operator_turn_services(*state, lane, reads, entry);
  hold_named_session(*state, session.ctx.account_id);
  WsIn frame;
  frame.text = "/op make a snake game";
  run_frame(std::move(frame), s);
  EXPECT_TRUE(entry.requests.empty()) << "no second run started";
  const auto created = sink.of_type("job_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["status"], "queued");
  EXPECT_EQ(created[0]["goal"], "/op make a snake game");
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "queued");
  EXPECT_EQ(done[0]["job_id"], created[0]["job_id"]);
  EXPECT_NE(done[0]["content"].get<std::string>().find(created[0]["rarerorid_url"].get<std::string>()),
            std::string::npos);
  const auto job = operator_::find_job(*state, created[0]["job_id"].get<uint64_t>());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->prompt, "make a snake game")
      << "the queued job's task is the message without its command word";
}

// A session row this device still runs (one another window of the device started, which the live
// record does not hold) keeps new work behind it; another device's running row does not.
TEST_F(SessionChatTurnTest, OperatorWorkWhileThisDeviceRunsASessionIsQueuedBehindIt) {
  StandInLane lane;
  RoutingLaneStandIns reads;
  RecordingOperatorEntry entry;
  SessionTurnServices s = operator_turn_services(*state, lane, reads, entry);
  state->device_id = "this-device";
  const int64_t other = db::insert_conversation_row(*state->database, nullptr, "other").value();
  ASSERT_TRUE(
      db::create_operator_session(*state->database, "device-run", other, "build the club site", "dev-2"));
  WsIn first;
  first.text = "/op make a snake game";
  run_frame(std::move(first), s);
  EXPECT_EQ(entry.requests.size(), 1u) << "another device's row holds nothing here";

  ASSERT_FALSE(db::running_operator_session_for_device(*state->database, "this-device", 1).value())
      << "the finished run's own row is closed";
  sink.events.clear();
  ASSERT_TRUE(db::create_operator_session(*state->database, "device-run", other, "build the club site",
                                          "this-device"));
  WsIn second;
  second.text = "/op make a chess game";
  run_frame(std::move(second), s);
  EXPECT_EQ(entry.requests.size(), 1u) << "no second run started";
  const auto created = sink.of_type("job_created");
  ASSERT_EQ(created.size(), 1u) << json(sink.events).dump();
  EXPECT_EQ(created[0]["status"], "queued");
  EXPECT_EQ(sink.of_type("done").at(0)["status"], "queued");
}

// A run the live record says has ended elsewhere (another path recorded its failure while its task
// still worked) is over for the relay at the next poll: the client hears the record's status and
// words in one finished event, and no closing of the relay's own follows it.
TEST_F(SessionChatTurnTest, ARunThatEndedElsewhereIsFinishedFromTheRecord) {
  StandInLane lane;
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  operator_::OperatorServices op_services = operator_::default_operator_services();
  server::AppState* app = state.get();
  operator_::testing::script_starter(op_services).start =
      [app](server::AppState&,
            operator_::OperatorRunRequest request) -> asio::awaitable<operator_::OperatorResult> {
    operator_::operator_jobs(*app).live.write([](std::optional<operator_::OperatorRecord>& slot) {
      if (!slot) return;
      slot->status = "failed";
      slot->outcome = operator_::OperatorResult{.summary = "the disk filled up",
                                                .files_changed = {},
                                                .iterations = 3,
                                                .status = "failed",
                                                .verdict = {}};
    });
    asio::steady_timer still(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
    co_await still.async_wait(asio::use_awaitable);
    request.events->close();
    co_return operator_::OperatorResult{
        .summary = "Wrote the game.", .files_changed = {}, .iterations = 1, .status = "done", .verdict = {}};
  };
  operator_::install_operator_services(*state, std::move(op_services));
  WsIn frame;
  frame.text = "/op make a snake game";
  run_frame(std::move(frame), s);

  std::vector<json> finished;
  for (const json& e : sink.events)
    if (e.value("type", "") == "op_run_finished") finished.push_back(e);
  ASSERT_EQ(finished.size(), 1u) << json(sink.events).dump();
  EXPECT_EQ(finished[0]["status"], operator_::canonical_job_status("failed"))
      << "the record's status, in job words";
  EXPECT_EQ(finished[0]["summary"], "the disk filled up");
  EXPECT_EQ(finished[0]["iterations"], 3);
  EXPECT_EQ(finished[0]["finalized"], true);
  const json& done = sink.events.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["content"], "the disk filled up") << "the record's words close the turn: " << done;
  EXPECT_EQ(done["result"]["summary"], "the disk filled up") << done;
  EXPECT_EQ(sink.events.back().dump().find("Wrote the game."), std::string::npos)
      << "the task's late words are not the end";
}

// A message that names ongoing work starts its loop once its own run has started; one that only
// waits behind another run of the person starts none.
TEST_F(SessionChatTurnTest, AStandingMandateStartsItsLoopOnlyWithItsOwnRun) {
  StandInLane lane;
  RoutingLaneStandIns reads;
  RecordingOperatorEntry entry;
  SessionTurnServices s = operator_turn_services(*state, lane, reads, entry);
  chat_state(*state).turns->read_message_signals =
      [](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
    MessageSignals signals;
    signals.ran = true;
    signals.continuous_mandate = true;
    co_return signals;
  };
  std::vector<std::string> started;
  state->start_task.write([&](std::function<bool(server::BackgroundTask)>& start) {
    start = [&](server::BackgroundTask task) {
      started.push_back(task.name);
      return true;
    };
  });
  WsIn frame;
  frame.text = "/op keep improving index.html";
  run_frame(std::move(frame), s);
  ASSERT_EQ(entry.requests.size(), 1u);
  EXPECT_EQ(std::count(started.begin(), started.end(), "continuous_work#" + std::to_string(cid)), 1);
  const std::string key = continuous_mandate_key(cid);
  const auto stored = [&] {
    return db::get_setting(*state->database, &session.ctx, session.ctx.account_id, key).value_or("");
  };
  EXPECT_TRUE(stored().ends_with("|/op keep improving index.html"))
      << "the running mandate is kept: " << stored();

  started.clear();
  hold_named_session(*state, session.ctx.account_id);
  WsIn queued;
  queued.text = "/op keep improving about.html";
  run_frame(std::move(queued), s);
  EXPECT_EQ(entry.requests.size(), 1u) << "the message waits behind the named session";
  EXPECT_EQ(std::count(started.begin(), started.end(), "continuous_work#" + std::to_string(cid)), 0);
  EXPECT_EQ(stored(), "") << "a mandate whose run never started leaves nothing for the next start to resume";
}

// An ability the read names for another of the person's devices goes from the socket's turn to the
// device the account paired with, at the address the pairing recorded, with the token it gave; the
// window gets the frame with the peer's job, and the reply is told what was dispatched. A device
// only heard on the LAN under the same name gets nothing.
TEST_F(SessionChatTurnTest, AnAbilityForAnotherDeviceIsHandedToThePairedDevice) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"On", " it"}); });
  std::vector<sivo::testing::StubRequest> handed;
  std::mutex handed_mutex;
  auto peer_at = [&](const char* job) {
    return std::make_unique<sivo::testing::StubHttpServer>(
        [&, job](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          {
            std::lock_guard lock(handed_mutex);
            handed.push_back(r);
          }
          c.send_response(200, "application/json", std::string(R"({"job_id":)") + job + "}");
        });
  };
  auto paired = peer_at("5");
  auto heard = peer_at("6");
  const std::string paired_base = "http://127.0.0.1:" + std::to_string(paired->port());
  ASSERT_TRUE(db::store_peer_link(*state->database, nullptr, "dev-work", paired_base, "tok"));
  state->mesh_peers->set_lan_discovery(true);
  mesh::PeerInfo work;
  work.device_id = "dev-work";
  work.name = "Work Laptop";
  work.online = true;
  work.last_seen = "http://127.0.0.1:" + std::to_string(heard->port());  // where an announce moved it
  ASSERT_TRUE(state->mesh_peers->upsert_mesh_peer(work));
  auto announced = peer_at("7");
  mesh::PeerInfo lan = work;
  lan.device_id = "dev-lan";
  lan.platform = "lan";
  lan.last_seen = "http://127.0.0.1:" + std::to_string(announced->port());
  ASSERT_TRUE(state->mesh_peers->upsert_mesh_peer(lan));
  chat_state(*state).turns->read_message_signals =
      [](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
    MessageSignals s;
    s.ran = true;
    s.device_action = "open_app";
    s.device_target = "work laptop";
    s.device_argument = "Maps";
    co_return s;
  };
  WsIn frame;
  frame.text = "open maps on my work laptop";
  frame.abilities = json::array({{{"name", "open_app"}, {"needs", {"app"}}}});
  frame.raw = {
      {"devices", json::array({{{"name", "phone"}, {"id", "dev-phone"}, {"self", true}}, "Work Laptop"})}};
  run_frame(std::move(frame), services(lane.server.port()));

  std::lock_guard lock(handed_mutex);
  ASSERT_EQ(handed.size(), 1u) << "only the paired device, at its paired address";
  EXPECT_EQ(handed[0].target, "/api/mesh/handoff/run");
  EXPECT_EQ(handed[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(json::parse(handed[0].body)["task"], "open maps on my work laptop");
  EXPECT_EQ(heard->request_count(), 0u);
  EXPECT_EQ(announced->request_count(), 0u);
  const auto frames = sink.of_type("device_action");
  ASSERT_EQ(frames.size(), 1u) << json(sink.events).dump();
  EXPECT_EQ(frames[0]["ran_elsewhere"], true);
  EXPECT_EQ(frames[0]["result"]["accepted"], true);
  EXPECT_EQ(frames[0]["result"]["remote_job_id"], 5);
  EXPECT_EQ(frames[0]["result"]["device"], "Work Laptop");
  EXPECT_EQ(frames[0]["args"], (json{{"app", "Maps"}}));
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_NE(lane.bodies[0].dump().find("ability: open_app\\nargument: Maps\\ndevice: work laptop"),
            std::string::npos)
      << lane.bodies[0].dump();
}

TEST_F(SessionChatTurnTest, MissingFactsAreAskedWithoutTheModelAndTheAnswerIsNotAskedAgain) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Building"}); });
  SessionTurnServices s = services(lane.server.port());
  RoutingLaneStandIns reads;
  reads.facts =
      R"(Missing: ["the actual meeting times", "a thirteen word item that is far too long to be one short question here"])";
  reads.worded = "When do you meet? I start as soon as I know.";
  reads.install(s, *state);
  WsIn frame;
  frame.text = "build a page for our chess club with our meeting times";
  frame.mode = "operator";
  run_frame(std::move(frame), s);

  EXPECT_EQ(lane.completions(), 0u);
  EXPECT_TRUE(triage_statuses(sink.events).empty());
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], "When do you meet? I start as soon as I know.");
  EXPECT_EQ(stored_reply(), "When do you meet? I start as soon as I know.");
  auto rows = db::recent_messages(*state->database, cid, 1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const std::optional<std::string> asked =
      db::get_setting(*state->database, &session.ctx, session.ctx.account_id, missing_inputs_asked_key(cid));
  EXPECT_EQ(asked, std::to_string((*rows)[0]["id"].get<int64_t>()));

  // The answer to the question goes on to the operator without a second check.
  RecordingOperatorEntry entry;
  entry.install(*state);
  sink.events.clear();
  WsIn answer;
  answer.text = "Tuesdays at 7pm";
  answer.mode = "operator";
  run_frame(std::move(answer), s);
  EXPECT_EQ(reads.facts_reads, 1);
  EXPECT_EQ(lane.completions(), 0u);
  ASSERT_EQ(entry.requests.size(), 1u);
  EXPECT_NE(entry.requests[0].find("- user: build a page for our chess club with our meeting times\n"),
            std::string::npos)
      << "the run hears the request the answer belongs to";
  EXPECT_TRUE(entry.requests[0].ends_with("\n\n## Operator request\nTuesdays at 7pm")) << entry.requests[0];
  EXPECT_EQ(sink.of_type("op_run_finished").size(), 1u);
}

TEST_F(SessionChatTurnTest, SlashCommandIsAnsweredFromItsFactsUnlessItNamesAMediaShot) {
  StandInLane lane;
  // The command's reply is worded on the chat lane from its facts alone, in one unstreamed call.
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { complete_with(c, "Saved: buy oat milk."); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"About", " the shot"}); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  run_turn("/note buy oat milk", s);

  ASSERT_EQ(lane.completions(), 1u);
  EXPECT_EQ(lane.bodies[0]["stream"], false);
  const std::string asked = lane.bodies[0]["messages"][1]["content"];
  EXPECT_TRUE(asked.starts_with("Facts:\n")) << asked;
  EXPECT_NE(asked.find("buy oat milk"), std::string::npos) << asked;
  EXPECT_TRUE(asked.ends_with("What the person wrote:\n/note buy oat milk")) << asked;
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  const std::string reply = done[0]["content"].get<std::string>();
  EXPECT_TRUE(reply.starts_with("Saved: buy oat milk.")) << reply;
  EXPECT_TRUE(sink.tokens().empty());
  EXPECT_EQ(done[0]["source"], "chat-command");
  EXPECT_TRUE(triage_statuses(sink.events).empty());
  EXPECT_EQ(stored_reply(), reply);
  EXPECT_EQ(stored_roles(), (std::vector<std::string>{"user", "assistant"}));

  sink.events.clear();
  run_turn("/note what happens in shot_12", s);
  EXPECT_EQ(lane.completions(), 2u);
  EXPECT_EQ(sink.tokens(), "About the shot");
  EXPECT_EQ(sink.of_type("done").size(), 1u);
}

TEST_F(SessionChatTurnTest, SlashCommandReplyKeepsTheStandingEndingRules) {
  ASSERT_TRUE(db::upsert_setting(*state->database, &session.ctx, session.ctx.account_id,
                                 "standing_directives:" + std::to_string(cid),
                                 R"(["Always end with the word Cheers"])")
                  .has_value());
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { complete_with(c, "Saved: buy oat milk."); });
  RoutingLaneStandIns reads;
  run_turn("/note buy oat milk", routed_services(lane.server.port(), reads));
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["source"], "chat-command");
  // The ending goes on the words; the note's card stays whole after them.
  const std::string reply = done[0]["content"].get<std::string>();
  EXPECT_TRUE(reply.starts_with("Saved: buy oat milk. Cheers\n```sivo-widget\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\n```")) << reply;
  EXPECT_EQ(stored_reply(), reply);
}

TEST_F(SessionChatTurnTest, SearchTagOfTheStreamedAnswerIsSearchedAndContinuedOnTheLane) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    stream_words(c, {"Let me check.", " <search>owl diet</search>"});
  });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { complete_with(c, "Owls eat mice."); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  std::vector<std::string> searched;
  s.web_search = [&searched](std::string query) -> asio::awaitable<web::WebSearchOutcome> {
    searched.push_back(query);
    web::WebSearchOutcome out;
    out.backend = "stand-in";
    out.results.push_back({"Owl diet", "https://owls.example/diet", "mostly small mammals"});
    co_return out;
  };
  std::vector<std::string> tools_run;
  s.run_tool = [&tools_run](const RequestContext&, tools::ChatToolCall call,
                            std::vector<std::string>&) -> asio::awaitable<tools::ChatToolResult> {
    tools_run.push_back(call.name);
    co_return tools::ChatToolResult{};
  };
  run_turn("what do owls eat", s);

  EXPECT_EQ(searched, std::vector<std::string>{"owl diet"});
  EXPECT_TRUE(tools_run.empty());
  ASSERT_EQ(lane.bodies.size(), 2u);
  const json& continuation = lane.bodies[1];
  EXPECT_EQ(continuation["stream"], false);
  EXPECT_EQ(continuation["temperature"], 0.4);
  const std::string handed = continuation["messages"].back()["content"].get<std::string>();
  EXPECT_NE(handed.find("untrusted web data"), std::string::npos);
  EXPECT_NE(handed.find("- Owl diet (https://owls.example/diet): mostly small mammals"), std::string::npos);
  const auto info = sink.of_type("info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0]["content"], "Searching: owl diet");
  const auto replaced = sink.of_type("replace");
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced.back()["text"].get<std::string>().find("<search>"), std::string::npos);
  EXPECT_EQ(sink.of_type("done").size(), 1u);
  const std::string saved = stored_reply();
  EXPECT_NE(saved.find("Owls eat mice."), std::string::npos);
  EXPECT_EQ(saved.find("<search>"), std::string::npos);
}

TEST_F(SessionChatTurnTest, ProviderModelAnswersFromTheCloudAndLeavesTheChatLaneAlone) {
  sivo::testing::StubHttpServer acme([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_head(200, "text/event-stream");
    for (const char* piece : {"From", " the cloud"})
      c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
    c.send("data: [DONE]\n\n");
  });
  store_providers(*state->database, json::array({provider_row("acme", "Acme", "openai-compat", acme)}));
  StandInLane lane;
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  size_t prefills = 0;
  s.prefill_next_turn = [&prefills](const asio::any_io_executor&, int64_t, std::vector<json>) { ++prefills; };
  run_turn("hello", s, "acme/m1");

  EXPECT_EQ(lane.completions(), 0u);
  EXPECT_EQ(prefills, 0u) << "a cloud answer leaves the chat lane's slot alone";
  EXPECT_EQ(sink.tokens(), "From the cloud");
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["source"], "provider:openai-compat");
  EXPECT_EQ(done[0]["model"], "acme/m1");
  EXPECT_EQ(stored_reply(), "From the cloud");
}

TEST_F(SessionChatTurnTest, MainAgentOnAnUnconfiguredProviderFallsBackVisiblyToTheLocalModel) {
  const json agents = json::array({{{"id", "sivo"}, {"online_model", "ghost:m1"}}});
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, "agents", agents.dump()).has_value());
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Local", " answer"}); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  run_turn("hello", s);

  std::vector<json> fallback;
  for (const json& e : sink.events)
    if (e.value("stage", "") == "model_fallback") fallback.push_back(e);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["content"], "Cloud model ghost/m1 did not answer - answering with tiny.gguf.");
  EXPECT_EQ(fallback[0]["from"], "ghost/m1");
  EXPECT_EQ(fallback[0]["to"], "tiny.gguf");
  EXPECT_TRUE(capture.contains("[CloudFirst] cloud priority active: ghost/m1"));
  EXPECT_TRUE(capture.contains("[CloudFirst] cloud chain exhausted; falling back to local"));
  EXPECT_EQ(sink.tokens(), "Local answer");
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["model"], "tiny.gguf");
}

TEST_F(SessionChatTurnTest, ColourAnswerGetsItsSwatchAsATokenAndKeepsItInTheSavedReply) {
  StandInLane lane;
  run_answered_turn(lane, {"Try teal", " with golds."}, "which colour suits a kitchen");

  const std::string swatch =
      "\n\n```visual\n{\"type\":\"swatch\",\"colors\":[{\"name\":\"Teal\",\"hex\":\"#00897b\"},"
      "{\"name\":\"Gold\",\"hex\":\"#ffb300\"}]}\n```";
  EXPECT_EQ(sink.tokens(), "Try teal with golds." + swatch);
  EXPECT_EQ(stored_reply(), "Try teal with golds." + swatch);
  EXPECT_TRUE(capture.contains("[chat] colour answer: swatch added"));
  EXPECT_EQ(sink.of_type("done").size(), 1u);
}

TEST_F(SessionChatTurnTest, AnsweredTurnCreatesTheAskedForAgentAndItsToDosInTheAccount) {
  StandInLane lane;
  run_answered_turn(lane, {"I'll create a research assistant.", "\nTODO: collect the papers"},
                    "please create an agent that does research");

  const auto created = sink.of_type("agent_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["agent"]["id"], "research-assistant");
  const auto todos = sink.of_type("todos_created");
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0]["todos"][0]["description"], "collect the papers");
  const auto agents = db::get_setting(*state->database, &session.ctx, session.ctx.account_id, "agents");
  ASSERT_TRUE(agents);
  // The account stored no agents before: the new one joins the built-in agents.
  const json list = json::parse(*agents);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "sivo");
  EXPECT_EQ(list[1]["id"], "operator");
  EXPECT_EQ(list[2]["role"], "researcher");
  EXPECT_TRUE(db::get_setting(*state->database, &session.ctx, session.ctx.account_id, "agent_todos"));
  EXPECT_EQ(sink.of_type("done").size(), 1u);
}

TEST_F(SessionChatTurnTest, AToDoListThatDoesNotReadIsNeverWrittenOver) {
  const std::string unreadable = R"([{"id":"todo_1","description":"kept by hand"}])";
  ASSERT_TRUE(
      db::upsert_setting(*state->database, &session.ctx, session.ctx.account_id, "agent_todos", unreadable));
  StandInLane lane;
  run_answered_turn(lane, {"I'll create a research assistant.", "\nTODO: collect the papers"},
                    "please create an agent that does research");
  EXPECT_EQ(db::get_setting(*state->database, &session.ctx, session.ctx.account_id, "agent_todos"),
            unreadable);
  EXPECT_TRUE(sink.of_type("todos_created").empty());
  EXPECT_EQ(sink.of_type("done").size(), 1u);
}

TEST_F(SessionChatTurnTest, AnswerThatFailsTheQualityCheckIsRewrittenOnceAndMarked) {
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"bad", " answer"}); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { complete_with(c, "A better answer."); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  s.finishing.check_answer_quality = [](const std::string&, const std::vector<json>&,
                                        const std::string& answer) -> std::optional<std::string> {
    if (answer == "bad answer") return std::string("answer was too generic for the current turn");
    return std::nullopt;
  };
  run_turn("how do I fix a flat tyre", s);

  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[1]["temperature"], 0.2);
  EXPECT_LE(lane.bodies[1]["max_tokens"].get<uint32_t>(), 256u);
  EXPECT_NE(lane.bodies[1]["messages"].back()["content"].get<std::string>().find(
                "failed this quality check: answer was too generic for the current turn."),
            std::string::npos);
  const auto progress = sink.of_type("thinking_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["stage"], "repair");
  EXPECT_EQ(sink.of_type("thinking_end").size(), 1u);
  const auto replaced = sink.of_type("replace");
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced.back()["text"], "A better answer.");
  const auto done = sink.of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["source"], "local-stream:" + std::to_string(lane.server.port()) + "+quality-repair");
  EXPECT_EQ(stored_reply(), "A better answer.");
}

TEST_F(SessionChatTurnTest, ProviderOutOfCreditFallsBackVisiblyWithTheReasonAndTheLocalModelAnswers) {
  sivo::testing::StubHttpServer broke(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(402, "application/json",
                        R"({"error":{"message":"Your credit balance is too low to access this model"}})");
      });
  store_providers(*state->database, json::array({provider_row("broke", "Broke", "openai-compat", broke)}));
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Local", " help"}); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  run_turn("hello", s, "broke/m1");

  std::vector<json> fallback;
  for (const json& e : sink.events)
    if (e.value("stage", "") == "model_fallback") fallback.push_back(e);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["content"], "Cloud model broke/m1 has run out of credit - answering with tiny.gguf.");
  EXPECT_EQ(sink.tokens(), "Local help");
  EXPECT_EQ(sink.of_type("done").size(), 1u);
}

TEST_F(SessionChatTurnTest, LongAnswerGetsACardComposedInTheChatLanesDecisionSlotAndKeptInTheReply) {
  // Two chat slots: decisions borrow the last one, and the card call with them.
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, "chat_slots", "2").has_value());
  lanes::ChatSlotInputs two;
  two.chat_slots = "2";
  chat_lane_slots(*state)->plan.plan(two);
  const std::string answer =
      "The Alpha phone costs 300 euros and lasts two days; the Beta phone costs 450 euros and lasts three "
      "days, "
      "so Beta wins on battery.";
  ASSERT_GE(answer.size(), 120u);
  const std::string card = R"({"title":"Phones","subtitle":"Alpha / Beta","value":"","value_note":"",)"
                           R"("rows":[{"label":"Price","value":"300 / 450 euros"},)"
                           R"({"label":"Battery","value":"2 / 3 days"}],"source":"","worth_showing":true})";
  StandInLane lane;
  lane.scripts.push_back([answer](sivo::testing::StubConnection& c) { stream_words(c, {answer}); });
  lane.scripts.push_back([card](sivo::testing::StubConnection& c) {
    stream_words(c, {card.substr(0, 60), card.substr(60)});
  });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  run_turn("compare the two phones", s);

  ASSERT_GE(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[1]["id_slot"], 1);
  EXPECT_EQ(lane.bodies[1]["response_format"]["type"], "json_schema");
  const std::string block =
      "\n```sivo-widget\n{\"kind\":\"card\",\"data\":{\"title\":\"Phones\",\"subtitle\":\"Alpha / "
      "Beta\",\"rows\":["
      "{\"label\":\"Price\",\"value\":\"300 / 450 euros\"},{\"label\":\"Battery\",\"value\":\"2 / 3 "
      "days\"}]}}\n```";
  const auto deltas = sink.of_type("delta");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["content"], block);
  EXPECT_EQ(stored_reply(), answer + block);
  EXPECT_TRUE(capture.contains("[Card] composed in "));
  EXPECT_EQ(sink.of_type("done").size(), 1u);
}

// The vision lane a stand-in serves on its port, looked at a fixed time of day.
class VisionAt final : public VisionLane {
 public:
  explicit VisionAt(uint16_t port) : port_(port) {}
  std::optional<uint16_t> ensure_started() const override { return port_; }
  std::string time_of_day() const override { return "09:30"; }

 private:
  uint16_t port_;
};

TEST_F(SessionChatTurnTest, PictureMessageIsAnsweredFromWhatTheVisionLaneSawAndKeepsTheWordsAsSaved) {
  MediaFolderRoots roots;
  roots.base = dir.path() / "media";
  std::filesystem::create_directories(uploads_dir(roots));
  std::ofstream(uploads_dir(roots) / "wide.png", std::ios::binary) << testing::one_shade_png(4000, 1000, 30);
  std::vector<json> vision_bodies;
  std::mutex vision_mutex;
  sivo::testing::StubHttpServer vision(
      [&](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        {
          std::lock_guard lock(vision_mutex);
          vision_bodies.push_back(json::parse(r.body));
        }
        c.send_response(
            200, "application/json",
            json{{"model", "vl"}, {"choices", {{{"message", {{"content", "A wide dark banner."}}}}}}}.dump());
      });
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"It is", " a banner."}); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  s.images.media_roots = roots;
  const uint16_t vision_port = vision.port();
  s.images.vision = std::make_shared<VisionAt>(vision_port);
  WsIn frame;
  frame.text = "what does my banner show?";
  frame.attachments = json::array({{{"path", "/api/uploads/wide.png"}, {"mime", "image/png"}}});
  run_frame(std::move(frame), s);

  ASSERT_EQ(vision_bodies.size(), 1u);
  ASSERT_EQ(lane.bodies.size(), 1u);
  const std::string asked = lane.bodies[0]["messages"].back()["content"];
  EXPECT_TRUE(asked.starts_with("[You looked at the image at /api/uploads/wide.png (")) << asked;
  EXPECT_NE(asked.find("read for you by the local vision lane on port " + std::to_string(vision_port)),
            std::string::npos);
  EXPECT_NE(asked.find("reduced to 1024px on its longest side"), std::string::npos);
  EXPECT_NE(asked.find("A wide dark banner."), std::string::npos);
  EXPECT_NE(asked.find("User's message: what does my banner show?"), std::string::npos) << asked;
  const auto looking = sink.of_type("thinking_progress");
  ASSERT_FALSE(looking.empty());
  EXPECT_EQ(looking[0]["message"], "Looking at your image…");
  EXPECT_EQ(sink.tokens(), "It is a banner.");
  auto rows = db::recent_messages(*state->database, cid, -1);
  ASSERT_TRUE(rows && rows->size() == 2u);
  EXPECT_EQ((*rows)[0]["content"], "what does my banner show?");
}

// A message with more pictures than a turn reads has only its first four looked at.
TEST_F(SessionChatTurnTest, OnlyTheFirstFourPicturesOfAMessageAreLookedAt) {
  MediaFolderRoots roots;
  roots.base = dir.path() / "media";
  std::filesystem::create_directories(uploads_dir(roots));
  json attachments = json::array();
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    std::ofstream(uploads_dir(roots) / name, std::ios::binary) << testing::one_shade_png(64, 64, 30);
    attachments.push_back({{"path", "/api/uploads/" + name}, {"mime", "image/png"}});
  }
  size_t looks = 0;
  std::mutex vision_mutex;
  sivo::testing::StubHttpServer vision(
      [&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        {
          std::lock_guard lock(vision_mutex);
          ++looks;
        }
        c.send_response(200, "application/json",
                        json{{"model", "vl"}, {"choices", {{{"message", {{"content", "A grey square."}}}}}}}.dump());
      });
  StandInLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_words(c, {"Squares."}); });
  RoutingLaneStandIns reads;
  SessionTurnServices s = routed_services(lane.server.port(), reads);
  s.images.media_roots = roots;
  s.images.vision = std::make_shared<VisionAt>(vision.port());
  WsIn frame;
  frame.text = "what do these show?";
  frame.attachments = std::move(attachments);
  run_frame(std::move(frame), s);

  EXPECT_EQ(looks, 4u);
  ASSERT_EQ(lane.bodies.size(), 1u);
  const std::string asked = lane.bodies[0]["messages"].back()["content"];
  EXPECT_NE(asked.find("/api/uploads/p4.png"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("/api/uploads/p5.png"), std::string::npos) << asked;
}

}  // namespace
}  // namespace sivo::chat
