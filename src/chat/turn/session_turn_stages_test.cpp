// The prompt stages of a whole session turn against a stand-in chat lane on a real loopback socket
// and a real database file: the per-turn notes (the read names the writer and sets a standing
// rule, the message bans a word) reach the lane and the name and rule are stored for the session's
// account; a small turn goes with the light list until the conversation needed the full context;
// a request that cannot fit is refused without the model; a thinking turn is bounded, closed and
// answered by the forced answer; a looping answer is folded and replaced by a straight one; an
// answer cut off for length is continued three times at most; an answer unusable twice is told
// plainly and stored; an answer that reads like an overflow compresses the history; three short
// answers leave a note in the next turn's system message.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "chat/local/local_answer.h"
#include "chat/state/chat_state.h"
#include "chat/turn/answer_continuation.h"
#include "chat/turn/session_chat_turn.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/testing/scripted_lane.h"
#include "chat/turn/testing/session_turn_fixture.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "db/stores/conversation_speaker.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

class SessionTurnStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t owner = db::get_or_create_user_id(*state->database, "owner").value();
    (void)owner;
    account.account_id = db::get_or_create_user_id(*state->database, "sam").value();
    cid = db::insert_conversation_row(*state->database, &account, "t").value();
    testing::open_test_session(session, sink, *state, account);
  }

  SessionTurnServices notes_services(uint16_t lane_port) {
    SessionTurnServices s = testing::scripted_session_services(*state, lane_port);
    // The quality rewrite has its own tests; here every answer passes it.
    s.finishing.check_answer_quality = {};
    return s;
  }

  void run_notes_turn(const std::string& text, const SessionTurnServices& s) {
    WsIn frame;
    frame.text = text;
    frame.cid = cid;
    frame.client_message_id = "n-" + std::to_string(++frames);
    testing::run_turn_to_end(io, session, std::move(frame), s);
  }

  asio::io_context io;
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  RequestContext account;
  int64_t cid = 0;
  int frames = 0;
  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
};

TEST_F(SessionTurnStagesTest, LaneRequestCarriesTheNotesAndTheRuleAndNameAreStoredForTheAccount) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Sure"}); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Again"}); });
  int reads = 0;
  chat_state(*state).turns->read_message_signals =
      [&reads](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
    MessageSignals s;
    s.ran = true;
    if (reads++ == 0) {
      s.name = "Priya";
      s.standing_directive = "Answer in British English";
    }
    co_return s;
  };
  const SessionTurnServices s = notes_services(lane.server.port());
  run_notes_turn("Describe the sea. Do not use 'blue' anywhere.", s);

  ASSERT_EQ(lane.bodies.size(), 1u);
  const std::string last = lane.bodies[0]["messages"].back()["content"];
  EXPECT_TRUE(last.starts_with("Describe the sea. Do not use 'blue' anywhere.\n\n<system-reminder>\n"))
      << last;
  const size_t name = last.find("The person typing in this conversation is called Priya.");
  const size_t rules = last.find("STANDING rules for how you reply");
  const size_t banned = last.find("zero occurrences of these exact byte sequences: [\"blue\"].");
  ASSERT_NE(name, std::string::npos) << last;
  ASSERT_NE(rules, std::string::npos) << last;
  ASSERT_NE(banned, std::string::npos) << last;
  EXPECT_LT(name, rules);
  EXPECT_LT(rules, banned);
  EXPECT_EQ(db::read_conversation_speaker_name(*state->database, &account, cid), "Priya");
  EXPECT_EQ(db::get_setting(*state->database, &account, account.account_id,
                            "standing_directives:" + std::to_string(cid)),
            std::optional<std::string>(R"(["Answer in British English"])"));

  // The next turn names nobody: the stored name and rule still reach the model, without a ban.
  run_notes_turn("And the sky?", s);
  ASSERT_EQ(lane.bodies.size(), 2u);
  const std::string next = lane.bodies[1]["messages"].back()["content"];
  EXPECT_NE(next.find("called Priya"), std::string::npos) << next;
  EXPECT_NE(next.find("- Answer in British English"), std::string::npos) << next;
  EXPECT_EQ(next.find("Strict output validation"), std::string::npos) << next;
}

std::vector<json> stage_events(const testing::RecordingSink& sink, const std::string& type) {
  std::vector<json> out;
  for (const json& e : sink.events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

void answer_plainly(sivo::testing::StubConnection& c, const std::string& text) {
  c.send_response(200, "application/json", json{{"choices", {{{"message", {{"content", text}}}}}}}.dump());
}

TEST_F(SessionTurnStagesTest, SmallTurnsGoLightUntilTheConversationNeedsTheFullContext) {
  // A system prompt as large as the node's own, so the light list is the lighter one.
  std::string full_prompt = "You are a test assistant.";
  for (int i = 0; i < 400; ++i) full_prompt += " Keep every rule of this long prompt.";
  session.system_prompt = full_prompt;
  testing::ScriptedLane lane;
  for (int i = 0; i < 3; ++i)
    lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Ok"}); });
  const SessionTurnServices s = notes_services(lane.server.port());
  run_notes_turn("thanks!", s);
  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& light = lane.bodies[0]["messages"];
  EXPECT_TRUE(
      light[0]["content"].get<std::string>().starts_with("You are Sivo, a personal AI assistant for User."))
      << light[0];
  EXPECT_EQ(light.back()["content"], "thanks!");

  // A message naming a path needs the full context, and so does every later turn.
  run_notes_turn("what is in c:/work/plan.txt", s);
  run_notes_turn("ok thanks", s);
  ASSERT_EQ(lane.bodies.size(), 3u);
  EXPECT_EQ(lane.bodies[1]["messages"][0]["content"], full_prompt);
  EXPECT_EQ(lane.bodies[2]["messages"][0]["content"], full_prompt);

  // A small turn whose light list would not be lighter keeps the full one.
  session.system_prompt = "You are a test assistant.";
  cid = db::insert_conversation_row(*state->database, &account, "short").value();
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Ok"}); });
  run_notes_turn("thanks again!", s);
  ASSERT_EQ(lane.bodies.size(), 4u);
  // (three short answers in a row have left their note after it)
  EXPECT_TRUE(lane.bodies[3]["messages"][0]["content"].get<std::string>().starts_with(
      "You are a test assistant.\n\n"))
      << lane.bodies[3]["messages"][0];
}

TEST_F(SessionTurnStagesTest, LongConversationRecallsItsOlderPartsAndNotesTheLongContextPlan) {
  // 100 stored messages: the turn's history holds the newest 80, so the parcel number said at the
  // start is only in the store.
  for (int i = 0; i < 50; ++i) {
    const std::string user = i == 1 ? "My parcel ORDER-7731X never arrived; the depot said Monday."
                                    : "Tell me about lighthouse number " + std::to_string(i);
    ASSERT_TRUE(db::append_chat_message_row(*state->database, cid, "user", user, std::nullopt));
    ASSERT_TRUE(db::append_chat_message_row(*state->database, cid, "assistant",
                                            "Lighthouse " + std::to_string(i) + " stands on a cliff.",
                                            std::nullopt));
  }
  struct Case {
    const char* name;
    std::optional<uint32_t> lane_window;
    bool plan_note;
  };
  const Case cases[] = {
      {"lane window unknown", std::nullopt, false},
      {"lane runs a smaller window than wanted", 4096, true},
  };
  for (const Case& c : cases) {
    testing::ScriptedLane lane;
    lane.scripts.push_back(
        [](sivo::testing::StubConnection& conn) { testing::stream_words(conn, {"Checking."}); });
    SessionTurnServices s = notes_services(lane.server.port());
    const std::optional<uint32_t> backend = c.lane_window;
    s.resolve_window = [backend](std::string, uint32_t) -> asio::awaitable<lanes::ContextWindowResolution> {
      lanes::ContextWindowResolution r;
      r.desired_context_window = r.theoretical_context_window = 32768;
      r.backend_context_window = backend;
      r.context_window = backend.value_or(32768);
      co_return r;
    };
    session.running_messages.clear();
    session.conversation_id = 0;  // the history is loaded again from the store
    log::Capture capture;
    const std::string asked = std::string("Any news on ORDER-7731X? (") + c.name + ")";
    run_notes_turn(asked, s);
    ASSERT_EQ(lane.bodies.size(), 1u) << c.name;
    const json& messages = lane.bodies[0]["messages"];
    const std::string last = messages.back()["content"];
    EXPECT_TRUE(last.starts_with(asked + "\n\n<system-reminder>\n")) << c.name;
    const size_t recall = last.find("[Indexed context recall]\nAddressable context map: ");
    ASSERT_NE(recall, std::string::npos) << c.name << ": " << last;
    EXPECT_NE(last.find("anchors=ORDER-7731X :: My parcel ORDER-7731X never arrived", recall),
              std::string::npos)
        << c.name << ": " << last;
    // The message being answered is not recalled as an older part.
    EXPECT_EQ(last.find(asked, 1), std::string::npos) << c.name << ": " << last;
    EXPECT_EQ(last.find("Agentic context plan: ") != std::string::npos, c.plan_note)
        << c.name << ": " << last;
    EXPECT_TRUE(capture.contains(log::Stream::out, "[PipelineTrace] pre_model=")) << c.name;
    EXPECT_TRUE(capture.contains(log::Stream::out, "web_enabled=false recall=")) << c.name;
    EXPECT_TRUE(capture.contains(log::Stream::out, "[ContextActivePack] addressable=")) << c.name;
  }
}

TEST_F(SessionTurnStagesTest, GuardedRepliesAreHeldBackUntilCheckedUnlessBriefAndOnlyAWordBan) {
  struct Case {
    const char* name;
    std::string message;
    SignalAnswer brief;
    bool streamed_call;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"exact output",
       "Reply with exactly: The sea is calm today.",
       SignalAnswer::yes,
       false,
       {"The ", "sea ", "is ", "calm ", "today."}},
      {"word ban, long answer wanted",
       "Describe the sea. Do not use 'blue' anywhere.",
       SignalAnswer::no,
       false,
       {"The ", "sea ", "is ", "calm ", "today."}},
      {"word ban, brief answer wanted",
       "Describe the sea. Do not use 'blue' anywhere.",
       SignalAnswer::yes,
       true,
       {"The", " sea", " is", " calm", " today."}},
  };
  for (const Case& c : cases) {
    const SignalAnswer brief = c.brief;
    chat_state(*state).turns->read_message_signals =
        [brief](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
      MessageSignals s;
      s.ran = true;
      s.brief_reply = brief;
      co_return s;
    };
    testing::ScriptedLane lane;
    if (c.streamed_call)
      lane.scripts.push_back([](sivo::testing::StubConnection& conn) {
        testing::stream_words(conn, {"The", " sea", " is", " calm", " today."});
      });
    else
      lane.scripts.push_back(
          [](sivo::testing::StubConnection& conn) { answer_plainly(conn, "The sea is calm today."); });
    const SessionTurnServices s = notes_services(lane.server.port());
    sink.events.clear();
    run_notes_turn(c.message, s);
    ASSERT_EQ(lane.bodies.size(), 1u) << c.name;
    EXPECT_EQ(lane.bodies[0]["stream"], c.streamed_call) << c.name;
    std::vector<std::string> tokens;
    size_t last_token = 0, usage = 0, done = 0;
    for (size_t i = 0; i < sink.events.size(); ++i) {
      const std::string type = sink.events[i].value("type", "");
      if (type == "token") {
        tokens.push_back(sink.events[i]["content"]);
        last_token = i;
      }
      if (type == "usage") usage = i;
      if (type == "done") done = i;
    }
    EXPECT_EQ(tokens, c.tokens) << c.name;
    // The held-back pieces go out before the usage event; "done" then carries nothing more.
    EXPECT_LT(last_token, usage) << c.name;
    EXPECT_LT(usage, done) << c.name;
    EXPECT_EQ(sink.events[done]["content"], "") << c.name;
  }
  chat_state(*state).turns->read_message_signals = {};
}

TEST_F(SessionTurnStagesTest, RequestThatCannotFitIsRefusedWithoutTheModel) {
  testing::ScriptedLane lane;
  SessionTurnServices s = notes_services(lane.server.port());
  s.resolve_window = [](std::string, uint32_t) -> asio::awaitable<lanes::ContextWindowResolution> {
    lanes::ContextWindowResolution r;
    r.context_window = r.desired_context_window = r.theoretical_context_window = 2048;
    co_return r;
  };
  run_notes_turn("Summarise this: " + std::string(40'000, 'w'), s);
  // The only request the lane saw is the one-sentence thought of a long message (its text cut to
  // 480 characters); the answer itself was never asked for.
  ASSERT_LE(lane.completions(), 1u);
  for (const json& body : lane.bodies) {
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["max_tokens"], 28);
  }
  EXPECT_TRUE(stage_events(sink, "token").empty());
  const std::vector<json> done = stage_events(sink, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0]["content"].get<std::string>().starts_with(
      "This message is too long for the room this model has open: the conversation can hold about "))
      << done[0];
}

// Twenty words: the triage thinks it through, and the reply limit leaves room for thinking.
const char* kDeepQuestion =
    "why would a bridge made of steel expand on hot days and what do the builders leave between its parts "
    "for it";

TEST_F(SessionTurnStagesTest, ThinkingIsBoundedAndTheForcedAnswerFollowsAClosedBudget) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_head(200, "text/event-stream");
    for (int i = 0; i < 80; ++i)
      c.send(testing::sse_chunk(
          json{{"choices", {{{"delta", {{"reasoning_content", std::string(200, 'r') + " "}}}}}}}));
    c.send("data: [DONE]\n\n");
  });
  lane.scripts.push_back(
      [](sivo::testing::StubConnection& c) { answer_plainly(c, "Steel grows with heat."); });
  log::Capture capture;
  run_notes_turn(kDeepQuestion, notes_services(lane.server.port()));

  ASSERT_GE(lane.bodies.size(), 2u);
  const json& streamed = lane.bodies[0];
  ASSERT_TRUE(streamed.contains("thinking_budget_tokens")) << streamed.dump();
  // The reply limit plus a high-level budget: three quarters of the reply limit.
  const uint32_t budget = streamed["thinking_budget_tokens"];
  const uint32_t reply = streamed["max_tokens"].get<uint32_t>() - budget;
  EXPECT_GE(reply, 385u);
  EXPECT_EQ(budget, (reply * 3 + 3) / 4) << reply;
  EXPECT_EQ(streamed["chat_template_kwargs"]["enable_thinking"], true);
  EXPECT_TRUE(streamed["messages"].back()["content"].get<std::string>().ends_with(
      "Reason carefully and step by step before answering; check your work."));
  EXPECT_TRUE(capture.contains("[ThinkingBudget] forced close model=tiny.gguf"));

  const json& forced = lane.bodies[1];
  EXPECT_EQ(forced["stream"], false);
  EXPECT_EQ(forced["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(forced["messages"].back()["content"], std::string(kCloseThinkingInstruction));
  const std::string kept = forced["messages"][forced["messages"].size() - 2]["reasoning_content"];
  EXPECT_LE(kept.size(), std::max<size_t>(256, budget * 4u));

  const std::vector<json> progress = stage_events(sink, "thinking_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1]["message"], "Concluding bounded thinking");
  EXPECT_EQ(stage_events(sink, "token").back()["content"], "Steel grows with heat.");
  EXPECT_EQ(stage_events(sink, "done").size(), 1u);
}

// A thinking turn whose stream gave nothing is asked again on the main lane without streaming,
// from the reply's own limit (not the streamed call's widened one), its reasoning bounded again.
TEST_F(SessionTurnStagesTest, TheNonStreamedFallBackOfAThinkingTurnIsBoundedFromTheReplyLimit) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.send("data: [DONE]\n\n");
  });
  // The question is short: the fast lane is asked first, and fails.
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    c.send_response(500, "application/json", R"({"error":"busy"})");
  });
  lane.scripts.push_back(
      [](sivo::testing::StubConnection& c) { answer_plainly(c, "Steel grows with heat."); });
  log::Capture capture;
  run_notes_turn(kDeepQuestion, notes_services(lane.server.port()));

  ASSERT_EQ(lane.bodies.size(), 3u) << json(lane.bodies).dump();
  EXPECT_TRUE(capture.contains("[LocalLlama] fast fallback returned 500"));
  const json& streamed = lane.bodies[0];
  const json& fallback = lane.bodies.back();
  ASSERT_TRUE(streamed.contains("thinking_budget_tokens")) << streamed.dump();
  const uint32_t reply = streamed["max_tokens"].get<uint32_t>() - streamed["thinking_budget_tokens"].get<uint32_t>();
  const uint32_t limit = std::min<uint32_t>(reply, 1024);
  EXPECT_EQ(fallback["stream"], false);
  EXPECT_EQ(fallback["chat_template_kwargs"]["enable_thinking"], true);
  const uint32_t budget = fallback["thinking_budget_tokens"];
  EXPECT_EQ(budget, (limit * 3 + 3) / 4) << limit;
  EXPECT_EQ(fallback["max_tokens"], limit + budget);
  EXPECT_EQ(stage_events(sink, "token").back()["content"], "Steel grows with heat.");
}

TEST_F(SessionTurnStagesTest, LoopingAnswerIsFoldedAndReplacedByAStraightOne) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    std::vector<std::string> words{"The answer is simple. "};
    for (int i = 0; i < 60; ++i) words.push_back("We go round again. ");
    testing::stream_words(c, words);
  });
  lane.scripts.push_back(
      [](sivo::testing::StubConnection& c) { answer_plainly(c, "It is possible: just stop."); });
  run_notes_turn("tell me a story", notes_services(lane.server.port()));

  ASSERT_GE(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[1]["max_tokens"], 400);
  EXPECT_TRUE(lane.bodies[1]["messages"].back()["content"].get<std::string>().starts_with(
      "Your previous attempt went in circles."));
  const std::vector<json> replaced = stage_events(sink, "replace");
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced.front()["text"], "It is possible: just stop.");
  EXPECT_FALSE(stage_events(sink, "thinking_delta").empty());
  const std::vector<json> done = stage_events(sink, "done");
  ASSERT_EQ(done.size(), 1u);
}

void stream_cut_off(sivo::testing::StubConnection& c, const std::string& text) {
  c.send_head(200, "text/event-stream");
  c.send(testing::sse_chunk(testing::delta(text)));
  c.send(testing::sse_chunk(json{{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}}}));
  c.send("data: [DONE]\n\n");
}

void answer_for_length(sivo::testing::StubConnection& c, const std::string& text) {
  c.send_response(
      200, "application/json",
      json{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", "length"}}}}}.dump());
}

TEST_F(SessionTurnStagesTest, AnswerCutOffForLengthIsContinuedThreeTimesAtMost) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_cut_off(c, "Once upon a time"); });
  for (const char* more : {" there was", " a small", " fox"})
    lane.scripts.push_back([more](sivo::testing::StubConnection& c) { answer_for_length(c, more); });
  run_notes_turn("tell me a story", notes_services(lane.server.port()));

  ASSERT_GE(lane.bodies.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(lane.bodies[i]["messages"].back()["content"], "Continue from where you stopped.");
    EXPECT_EQ(lane.bodies[i]["temperature"], 0.3);
  }
  EXPECT_EQ(lane.bodies[3]["messages"][lane.bodies[3]["messages"].size() - 2]["content"],
            "Once upon a time there was a small");
  std::vector<std::string> infos;
  for (const json& e : stage_events(sink, "info")) infos.push_back(e["content"]);
  EXPECT_EQ(infos,
            (std::vector<std::string>{"Continuing... (1/3)", "Continuing... (2/3)", "Continuing... (3/3)"}));
  std::string shown;
  for (const json& e : stage_events(sink, "token")) shown += e["content"].get<std::string>();
  EXPECT_EQ(shown, "Once upon a time there was a small fox");
  EXPECT_EQ(stage_events(sink, "done").size(), 1u);
}

TEST_F(SessionTurnStagesTest, AnswerUnusableTwiceIsToldPlainlyAndStored) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"!", "!"}); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { answer_plainly(c, "!!"); });
  run_notes_turn("what is the capital of France", notes_services(lane.server.port()));

  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[1]["max_tokens"], 700);
  const std::vector<json> errors = stage_events(sink, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["content"], std::string(kNothingUsableText));
  EXPECT_TRUE(stage_events(sink, "usage").empty());
  const auto rows = db::recent_messages(*state->database, cid, -1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->back()["role"], "assistant");
  EXPECT_EQ(rows->back()["content"], std::string(kNothingUsableText));
}

TEST_F(SessionTurnStagesTest, OverflowLookingAnswerCompressesTheHistoryOfTheNextTurn) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    testing::stream_words(c, {"Sorry, the maximum context of this model was reached while reading that."});
  });
  const SessionTurnServices s = notes_services(lane.server.port());
  run_notes_turn("first question about the long plan", s);
  const std::vector<json> nudges = stage_events(sink, "system_nudge");
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0], (json{{"type", "system_nudge"}, {"stage", "context_compressed"}}));
  EXPECT_EQ(stage_events(sink, "done").size(), 1u);
}

// Another session compacting the conversation holds the node's compaction lock: this turn's
// compaction waits for it, and goes on once it is free.
TEST_F(SessionTurnStagesTest, OverflowCompactionWaitsForTheCompactionLock) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    testing::stream_words(c, {"Sorry, the maximum context of this model was reached while reading that."});
  });
  const SessionTurnServices s = notes_services(lane.server.port());
  std::optional<AsyncMutex::Lease> held = chat_state(*state).conversation_compaction_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  // The lock is let go once the turn has had time to reach its compaction; what was sent by then
  // tells whether the compaction went on without it.
  std::optional<size_t> compressed_while_held;
  asio::steady_timer release(io, std::chrono::milliseconds(300));
  release.async_wait([&](const boost::system::error_code&) {
    compressed_while_held = stage_events(sink, "system_nudge").size();
    held.reset();
  });
  run_notes_turn("first question about the long plan", s);
  ASSERT_TRUE(compressed_while_held.has_value());
  EXPECT_EQ(*compressed_while_held, 0u) << "the compaction went on while another held the lock";
  EXPECT_EQ(stage_events(sink, "system_nudge").size(), 1u);
  EXPECT_EQ(stage_events(sink, "done").size(), 1u);
}

TEST_F(SessionTurnStagesTest, ThreeShortAnswersLeaveANoteForTheNextTurn) {
  testing::ScriptedLane lane;
  for (int i = 0; i < 4; ++i)
    lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Fine."}); });
  const SessionTurnServices s = notes_services(lane.server.port());
  run_notes_turn("first question about the plan", s);
  run_notes_turn("second question about the plan", s);
  EXPECT_TRUE(stage_events(sink, "system_nudge").empty());
  run_notes_turn("third question about the plan", s);
  // The note is the model's: the client hears only that one was left, never its words.
  const std::vector<json> nudges = stage_events(sink, "system_nudge");
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0], (json{{"type", "system_nudge"}, {"stage", "short_answers"}}));
  for (const json& e : sink.events) EXPECT_EQ(e.dump().find("[System]"), std::string::npos) << e.dump();

  run_notes_turn("fourth question about the plan", s);
  ASSERT_EQ(lane.bodies.size(), 4u);
  EXPECT_NE(lane.bodies[3]["messages"][0]["content"].get<std::string>().find(
                std::string(kLittleProgressNudge) +
                " Do not mention or quote this note; just adjust your approach."),
            std::string::npos);
  EXPECT_EQ(lane.bodies[2]["messages"][0]["content"].get<std::string>().find("[System]"), std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
