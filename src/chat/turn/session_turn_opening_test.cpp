// The opening of a whole socket chat turn against a stand-in chat lane on a real loopback socket
// and a real database file, with a stand-in pre-think read (the tiny model cannot state on demand
// what a message means): a message that only states facts about the person is answered at once
// from the saved facts, a long message or a slow machine shows one thought before the answer, the
// read hears what the window's device can do, and the desktop-route read starts unless the local
// tagger rules it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/state/chat_state.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/session_chat_turn.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/testing/scripted_lane.h"
#include "chat/turn/testing/session_turn_fixture.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "chat/prompt/chat_persona.h"
#include "chat/prompt/compact_chat_prompt.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// A non-streamed engine answer with this content and prompt speed.
testing::ScriptedLane::Script whole_answer(const std::string& content, double prompt_per_second = 0) {
  return [content, prompt_per_second](sivo::testing::StubConnection& c) {
    json body = {{"choices",
                  {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}};
    if (prompt_per_second > 0) body["timings"] = {{"prompt_per_second", prompt_per_second}};
    c.send_response(200, "application/json", body.dump());
  };
}

testing::ScriptedLane::Script streamed(std::vector<std::string> words) {
  return [words](sivo::testing::StubConnection& c) { testing::stream_words(c, words); };
}

class SessionTurnOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    cid = testing::owner_conversation(*state);
    testing::open_test_session(session, sink, *state);
  }

  SessionTurnServices services() {
    SessionTurnServices s = testing::scripted_session_services(*state, lane.server.port());
    // The desktop-route reads are recorded, not asked.
    s.prefetch_desktop_route = [this](const asio::any_io_executor&, uint16_t port, int64_t,
                                      std::string message) {
      route_reads.push_back({port, std::move(message)});
    };
    return s;
  }

  // The pre-think read answers with `signals` and keeps what it was asked.
  void read_gives(MessageSignals signals) {
    chat_state(*state).turns->read_message_signals =
        [this, signals](MessageSignalsRequest request) -> asio::awaitable<MessageSignals> {
      read_requests.push_back(request);
      co_return signals;
    };
  }

  void run_frame(WsIn frame, const SessionTurnServices& s) {
    frame.cid = cid;
    frame.client_message_id = "open-" + std::to_string(++frames);
    testing::run_turn_to_end(io, session, std::move(frame), s);
  }
  void run_turn(const std::string& text, const SessionTurnServices& s) {
    WsIn frame;
    frame.text = text;
    run_frame(std::move(frame), s);
  }

  json stored() { return db::recent_messages(*state->database, cid, -1).value_or(json::array()); }
  int64_t memory_rows(const std::string& like) {
    return db::testing::query_int(
        *state->database,
        "SELECT COUNT(*) FROM memory WHERE agent_id = 'global' AND value LIKE '%" + like + "%'");
  }

  asio::io_context io;
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  testing::ScriptedLane lane;
  int64_t cid = 0;
  int frames = 0;
  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
  std::vector<MessageSignalsRequest> read_requests;
  std::vector<std::pair<uint16_t, std::string>> route_reads;
  log::Capture capture;
};

MessageSignals personal_read(std::vector<std::string> facts) {
  MessageSignals s;
  s.ran = true;
  s.work_kind = WorkKind::conversation;
  s.only_states_personal_facts = true;
  s.about_the_person = std::move(facts);
  return s;
}

TEST_F(SessionTurnOpening, AStatementAboutThePersonIsSavedAndConfirmedWithoutRouting) {
  read_gives(personal_read({"dog's name: Rex"}));
  lane.scripts.push_back(whole_answer("Noted: your dog Rex is saved for next time."));
  run_turn("My dog is called Rex", services());

  // No routing, no stream, no thought: the confirmation is the turn's one "done".
  ASSERT_EQ(sink.of_type("done").size(), 1u) << json(sink.events).dump();
  EXPECT_EQ(sink.events.back()["type"], "done");
  EXPECT_EQ(sink.events.back()["content"], "Noted: your dog Rex is saved for next time.");
  EXPECT_EQ(sink.events.back()["source"], "learned-facts");
  EXPECT_TRUE(sink.of_type("token").empty());
  EXPECT_TRUE(sink.of_type("thinking_start").empty());
  for (const json& e : sink.of_type("response_status")) EXPECT_FALSE(e.contains("stage1_triage")) << e.dump();
  // One call to the lane: the wording of the answer from the rows, not a streamed answer.
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["stream"], false);
  EXPECT_NE(lane.bodies[0]["messages"][1]["content"].get<std::string>().find("- saved: Rex"),
            std::string::npos);
  EXPECT_EQ(memory_rows("Rex"), 1);
  const json rows = stored();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], "My dog is called Rex");
  EXPECT_EQ(rows[1]["content"], "Noted: your dog Rex is saved for next time.");
  ASSERT_GE(session.running_messages.size(), 2u);
  EXPECT_EQ(session.running_messages.back()["content"], "Noted: your dog Rex is saved for next time.");
  EXPECT_EQ(session.running_messages.end()[-2]["content"], "My dog is called Rex");
  EXPECT_TRUE(capture.contains("[Memory] saved 1 fact(s)"));
}

TEST_F(SessionTurnOpening, FiveFactsGiveAtMostFourRowsAndTheTableWhenTheModelSaysNothing) {
  read_gives(personal_read({"dog: Rex", "cat: Tom", "city: Oslo", "drink: green tea", "sport: chess"}));
  lane.scripts.push_back(whole_answer("   "));
  run_turn("Rex is my dog, Tom my cat, I live in Oslo, drink green tea and play chess", services());

  ASSERT_EQ(sink.of_type("done").size(), 1u);
  const std::string reply = sink.of_type("done")[0]["content"];
  EXPECT_TRUE(reply.starts_with("| | |\n| --- | --- |\n")) << reply;
  size_t saved_rows = 0;
  for (size_t at = reply.find("| saved |"); at != std::string::npos; at = reply.find("| saved |", at + 1))
    ++saved_rows;
  EXPECT_EQ(saved_rows, 4u) << reply;
  EXPECT_EQ(memory_rows("chess"), 1);  // all five are saved; the answer names four
  EXPECT_EQ(stored().size(), 2u);
}

// A short chat message goes to the fast lane asked with the operator's model and led by the
// account's persona, not by the turn's full system prompt.
TEST_F(SessionTurnOpening, TheFastLaneAsksWithTheOperatorsModelAndThePersona) {
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, "operator_model", "qwen3:4b"));
  MessageSignals asks = personal_read({"dog: Rex"});
  asks.only_states_personal_facts = false;
  read_gives(asks);
  lane.scripts.push_back(whole_answer("Rex is a good name."));
  run_turn("My dog is called Rex, what tricks could he learn", services());
  ASSERT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_EQ(sink.of_type("done")[0]["source"], "fast-local-fallback:" + std::to_string(lane.server.port()));
  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& body = lane.bodies[0];
  EXPECT_EQ(body["model"], "qwen3:4b");
  ASSERT_GE(body["messages"].size(), 2u) << body.dump();
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string persona = body["messages"][0]["content"];
  EXPECT_TRUE(persona == build_chat_persona("User") || persona == build_compact_chat_persona("User"))
      << persona.substr(0, 200);
  EXPECT_EQ(body["messages"].back()["content"].get<std::string>().rfind("My dog is called Rex", 0), 0u);
}

TEST_F(SessionTurnOpening, OtherMessagesAndFailedSavesGoOnToTheAnswer) {
  // The read says the message asks for something: answered as usual, nothing saved.
  MessageSignals asks = personal_read({"dog: Rex"});
  asks.only_states_personal_facts = false;
  read_gives(asks);
  // The read calls it conversation and it is short: the fast lane answers it whole, with no
  // streamed call.
  lane.scripts.push_back(whole_answer("Rex is a good name."));
  run_turn("My dog is called Rex, what tricks could he learn", services());
  ASSERT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_EQ(sink.of_type("done")[0]["source"], "fast-local-fallback:" + std::to_string(lane.server.port()));
  ASSERT_EQ(sink.of_type("token").size(), 1u);
  EXPECT_EQ(sink.of_type("token")[0]["content"], "Rex is a good name.");
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["stream"], false);
  EXPECT_LE(lane.bodies[0]["max_tokens"].get<uint32_t>(), 256u);
  EXPECT_EQ(memory_rows("Rex"), 0);

  // Without the read the phrase rules decide; with the memory store failing, each fact's failure
  // is printed and the message is answered like any other.
  chat_state(*state).turns->read_message_signals = {};
  db::testing::exec_ok(state->database->lock_database_connection().get(),
                       "CREATE TRIGGER memory_refused_insert BEFORE INSERT ON memory BEGIN "
                       "SELECT RAISE(ABORT, 'the memory store is refusing writes'); END;"
                       "CREATE TRIGGER memory_refused_update BEFORE UPDATE ON memory BEGIN "
                       "SELECT RAISE(ABORT, 'the memory store is refusing writes'); END;");
  sink.events.clear();
  lane.scripts.push_back(streamed({"Hello", " Sam."}));
  run_turn("My name is Sam. I live in Oslo", services());
  EXPECT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_EQ(sink.of_type("done")[0]["source"], "local-stream:" + std::to_string(lane.server.port()));
  // One line per fact, on standard error.
  size_t failures = 0;
  for (const auto& line : capture.lines())
    if (line.text.find("[Sivo] persist_user_message_learning: upsert_memory failed: ") != std::string::npos) {
      EXPECT_EQ(line.stream, log::Stream::err) << line.text;
      ++failures;
    }
  EXPECT_EQ(failures, 2u);
}

TEST_F(SessionTurnOpening, WithoutTheReadAPlainStatementIsSavedByThePhraseRules) {
  lane.scripts.push_back(whole_answer("Got it, Sam."));
  run_turn("My name is Sam", services());
  ASSERT_EQ(sink.of_type("done").size(), 1u);
  EXPECT_EQ(sink.of_type("done")[0]["content"], "Got it, Sam.");
  EXPECT_EQ(memory_rows("My name is Sam"), 1);
  EXPECT_TRUE(capture.contains("[Signals] ws turn needed the read"));
}

TEST_F(SessionTurnOpening, ALongMessageShowsOneThoughtCutBeforeItsToolCall) {
  const std::string message = "Please summarise these notes for me: " + std::string(1300, 'n');
  lane.scripts.push_back(
      whole_answer("I will summarise the notes. <tool_call>{\"name\":\"x\"}</tool_call>", 480));
  lane.scripts.push_back(streamed({"A", " summary."}));
  run_turn(message, services());

  const std::vector<json> thoughts = sink.of_type("thinking_delta");
  ASSERT_EQ(thoughts.size(), 1u) << json(sink.events).dump();
  EXPECT_EQ(thoughts[0]["text"], "I will summarise the notes.");
  EXPECT_EQ(sink.of_type("thinking_start").size(), 1u);
  // The thought comes before the answer and is closed once by the answer's stream, which makes no
  // pre-read of its own.
  const std::vector<std::string> types = sink.types();
  const auto thought = std::find(types.begin(), types.end(), "thinking_delta");
  const auto token = std::find(types.begin(), types.end(), "token");
  ASSERT_NE(token, types.end());
  EXPECT_LT(thought - types.begin(), token - types.begin());
  EXPECT_EQ(sink.of_type("thinking_end").size(), 1u);
  EXPECT_EQ(sink.of_type("done").size(), 1u);
  ASSERT_EQ(lane.bodies.size(), 2u);
  const json& pre = lane.bodies[0];
  EXPECT_EQ(pre["stream"], false);
  EXPECT_EQ(pre["max_tokens"], 28);
  EXPECT_EQ(pre["messages"][0]["content"], "You are a test assistant.");
  EXPECT_NE(pre["messages"].back()["content"].get<std::string>().find("In ONE short sentence"),
            std::string::npos);
  EXPECT_EQ(lane.bodies[1]["stream"], true);
  EXPECT_TRUE(capture.contains("[PreRead] turn start: "));
  EXPECT_TRUE(capture.contains("(long message, ~334 new tokens at 480 tok/s): I will summarise the notes."));
  EXPECT_EQ(chat_state(*state).turns->measured_prompt_speed.load(), 480u);
}

TEST_F(SessionTurnOpening, OnASlowMachineTheThoughtStartsAt241Characters) {
  chat_state(*state).turns->triage_average_ms = 1600;
  lane.scripts.push_back(streamed({"Short", " answer."}));
  run_turn(std::string(240, 'q'), services());
  EXPECT_TRUE(sink.of_type("thinking_delta").empty());
  EXPECT_EQ(lane.bodies.size(), 1u);

  // Routing folds each turn's own time into the average: the machine is made slow again.
  chat_state(*state).turns->triage_average_ms = 1600;
  sink.events.clear();
  lane.scripts.push_back(whole_answer("Looking at your message."));
  lane.scripts.push_back(streamed({"Another", " answer."}));
  run_turn(std::string(241, 'q'), services());
  ASSERT_EQ(sink.of_type("thinking_delta").size(), 1u);
  EXPECT_EQ(sink.of_type("thinking_delta")[0]["text"], "Looking at your message.");
  EXPECT_TRUE(capture.contains("(slow machine, ~60 new tokens at 150 tok/s): Looking at your message."));
  EXPECT_EQ(lane.bodies.size(), 3u);
}

TEST_F(SessionTurnOpening, TheReadHearsTheDeviceAndTheDesktopRouteReadStartsUnlessTheTaggerRulesItOut) {
  read_gives(MessageSignals{});
  struct Case {
    bool tagger_on;
    std::optional<LocalTurnTags> tags;
    bool route_read;
  };
  const std::vector<Case> cases = {
      {false, LocalTurnTags{{"chitchat"}, {}, false}, true},
      {true, LocalTurnTags{{"chitchat"}, {"small_talk"}, false}, false},
      {true, LocalTurnTags{{}, {"control_desktop"}, false}, true},
      {true, std::nullopt, true},
  };
  MapEnv tagger_on{{"SIVO_PRETHINK_TAGGER", "1"}};
  MapEnv tagger_off;
  for (const Case& c : cases) {
    SessionTurnServices s = services();
    s.admission.env = c.tagger_on ? &tagger_on : &tagger_off;
    s.tag_message = [tags = c.tags](std::string) -> asio::awaitable<std::optional<LocalTurnTags>> {
      co_return tags;
    };
    route_reads.clear();
    read_requests.clear();
    lane.scripts.push_back(streamed({"Fine."}));
    WsIn frame;
    frame.text = "Open the calculator for me";
    frame.abilities = json{"torch", "battery"};
    frame.raw = json{{"devices", json::array({"kitchen tablet"})}};
    run_frame(std::move(frame), s);
    ASSERT_EQ(route_reads.size(), c.route_read ? 1u : 0u) << c.tagger_on;
    if (c.route_read) {
      EXPECT_EQ(route_reads[0].first, lane.server.port());
      EXPECT_EQ(route_reads[0].second, "Open the calculator for me");
    }
    ASSERT_EQ(read_requests.size(), 1u);
    EXPECT_NE(read_requests[0].abilities_sentence.find("torch [on]"), std::string::npos)
        << read_requests[0].abilities_sentence;
  }
}

}  // namespace
}  // namespace sivo::chat
