// Turn admission in a chat session against a real database file and a stand-in chat lane on a
// loopback socket: a repeated client message id, a new conversation's title, the KV slot switch
// and context rebuild on the first turn of a conversation only, another account's conversation,
// empty and voice-call frames, the long-message notice, the in-memory database, and the small
// rules (priority hold, truthy values, attachments).
#include "chat/turn/session_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/state/chat_lane_slots.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "lanes/lane_runtime_state.h"
#include "server/database_status.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using testing::RecordingSink;

// A stand-in llama-server: four idle slots, and every slot action answered 200.
struct StandInLane {
  sivo::testing::StubHttpServer server{
      [](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
        if (req.method == "GET" && req.target == "/slots") {
          c.send_response(200, "application/json",
                          R"([{"id":0,"is_processing":false},{"id":1,"is_processing":false},)"
                          R"({"id":2,"is_processing":false},{"id":3,"is_processing":false}])");
          return;
        }
        c.send_response(200, "application/json", "{}");
      }};
  // The slot actions asked so far, as "action:slot".
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      const auto at = r.target.find("?action=");
      if (r.method != "POST" || at == std::string::npos) continue;
      const std::string slot =
          r.target.substr(std::string("/slots/").size(), at - std::string("/slots/").size());
      out.push_back(r.target.substr(at + 8) + ":" + slot);
    }
    return out;
  }
};

class SessionAdmissionTest : public ::testing::Test {
 protected:
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  StandInLane lane;
  ManualClock clock;
  ChatTurnState turns{clock};
  MapEnv env;
  RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
  SessionAdmissionServices services;
  log::Capture capture;
  RequestContext other;

  void SetUp() override {
    const int64_t owner = db::get_or_create_user_id(*state->database, "owner").value();
    other.account_id = db::get_or_create_user_id(*state->database, "other").value();
    ASSERT_EQ(owner, kOwnerAccountId);
    state->lanes->ports.main = lane.server.port();
    lanes::KvSlotConfig config;
    config.slot_dir = dir.path() / "kv-slots";
    config.client = state->http_client.get();
    set_chat_lane_slots(*state,
                        std::make_shared<ChatLaneSlots>(std::make_shared<lanes::KvSlotPersistence>(config),
                                                        *state->http_client, &state->lanes->api_keys));
    session.sink = &sink;
    session.app = state.get();
    session.system_prompt = "You are Sivo.";
    session.running_messages = {json{{"role", "system"}, {"content", "You are Sivo."}}};
    services.clock = &clock;
    services.env = &env;
    services.turns = &turns;
  }

  int64_t conversation(const RequestContext* ctx = nullptr) {
    return db::insert_conversation_row(*state->database, ctx, "chat").value();
  }
  int64_t count(const std::string& sql) { return db::testing::query_int(*state->database, sql); }
  std::string text(const std::string& sql) { return db::testing::query_text(*state->database, sql); }
  SessionAdmission admit(const WsIn& frame) {
    return testing::run_awaitable(admit_session_turn(session, frame, services));
  }
  static WsIn message(std::string words, std::optional<int64_t> cid = std::nullopt) {
    WsIn frame;
    frame.text = std::move(words);
    frame.cid = cid;
    return frame;
  }
};

TEST_F(SessionAdmissionTest, TheFirstMessageOfTheProcessClearsAGuessedLocation) {
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, kOwnerAccountId, "last_location_hint", "Lisbon"));
  (void)admit(message("hello there"));
  EXPECT_EQ(db::get_setting(*state->database, nullptr, kOwnerAccountId, "last_location_hint").value_or("?"), "");
  EXPECT_TRUE(capture.contains("[Location] clearing remembered hint \"Lisbon\" - it was guesswork"));

  // Later messages of the same process leave a hint stored since then alone.
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, kOwnerAccountId, "last_location_hint", "Porto"));
  (void)admit(message("and again"));
  EXPECT_EQ(db::get_setting(*state->database, nullptr, kOwnerAccountId, "last_location_hint").value_or("?"),
            "Porto");
}

TEST_F(SessionAdmissionTest, RepeatedClientMessageIdEndsWithOneMarkedDone) {
  const int64_t cid = conversation();
  WsIn frame = message("What is the capital of France?", cid);
  frame.client_message_id = "  m-1 ";

  SessionAdmission first = admit(frame);
  ASSERT_TRUE(first.turn.has_value());
  EXPECT_TRUE(first.turn->admitted);
  EXPECT_EQ(first.turn->conversation_id, cid);
  const int64_t user_message_id = first.turn->user_message_id;
  EXPECT_EQ(text("SELECT content FROM messages WHERE id = " + std::to_string(user_message_id)),
            "What is the capital of France?");
  const int64_t turn_row = count("SELECT rowid FROM chat_client_turns WHERE client_message_id = 'm-1'");
  first.turn.reset();

  sink.texts.clear();
  SessionAdmission second = admit(frame);
  EXPECT_FALSE(second.turn.has_value());
  EXPECT_EQ(second.ended, FrameEnd::duplicate);
  // The thinking notice goes out before admission, then the one marked done, members in order.
  ASSERT_EQ(sink.texts.size(), 2u);
  EXPECT_EQ(sink.texts[1], R"({"type":"done","content":"","duplicate":true,"dedupe":"client_message_id",)"
                           R"("client_message_id":"m-1","conversation_id":)" +
                               std::to_string(cid) + R"(,"turn_id":)" + std::to_string(turn_row) +
                               R"(,"user_message_id":)" + std::to_string(user_message_id) + "}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 1);
}

TEST_F(SessionAdmissionTest, FrameWithoutConversationMakesOneTitledByItsFirst40Characters) {
  const std::string words = "Écris-moi un poème sur la mer et les étoiles, s'il te plaît, avec des rimes";
  SessionAdmission admitted = admit(message(words));
  ASSERT_TRUE(admitted.turn.has_value());
  const int64_t cid = admitted.turn->conversation_id;
  ASSERT_GE(cid, 1);
  EXPECT_EQ(session.conversation_id, cid);
  EXPECT_EQ(session.viewed_conversation_id, 0);
  EXPECT_EQ(session.turns, 1u);
  EXPECT_EQ(text("SELECT title FROM conversations WHERE id = " + std::to_string(cid)),
            text::utf8_prefix_chars(words, 40));
  EXPECT_EQ(text::char_count(text("SELECT title FROM conversations WHERE id = " + std::to_string(cid))), 40u);
  EXPECT_TRUE(admitted.turn->admitted);

  // The next frame without a conversation stays in the session's conversation.
  admitted.turn.reset();
  SessionAdmission next = admit(message("And another about the wind"));
  ASSERT_TRUE(next.turn.has_value());
  EXPECT_EQ(next.turn->conversation_id, cid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(SessionAdmissionTest, SlotSwitchAndContextRebuildRunOnlyForTheFirstTurnOfAConversation) {
  const int64_t previous = conversation();  // id 1: slot 1 of 4 (1 mod 3)
  const int64_t cid = conversation();       // id 2: slot 2
  ASSERT_EQ(previous, 1);
  ASSERT_EQ(cid, 2);
  session.kv_conversation = previous;
  db::append_chat_message_row(*state->database, cid, "user", "first question", std::nullopt).value();
  db::append_chat_message_row(*state->database, cid, "assistant", "first answer", std::nullopt).value();
  db::append_chat_message_row(*state->database, cid, "tool", "tool output", std::nullopt).value();
  {
    auto guard = state->database->lock_database_connection();
    db::testing::exec_ok(guard.get(),
                         "INSERT INTO conversation_context_snapshots (conversation_id, summary) VALUES (2, "
                         "'  the plan so far  ')");
  }

  SessionAdmission first = admit(message("second question", cid));
  ASSERT_TRUE(first.turn.has_value());
  EXPECT_TRUE(first.turn->context_rebuilt);
  EXPECT_EQ(session.kv_conversation, cid);
  // The slot of the conversation that held the lane is saved, then this one's is made ready (no
  // snapshot on disk: the slot is erased rather than left with foreign KV).
  const std::vector<std::string> want_actions = {"save:1", "erase:2"};
  EXPECT_EQ(lane.actions(), want_actions);
  const std::vector<json> want_messages = {
      json{{"role", "system"}, {"content", "You are Sivo."}},
      json{{"role", "system"}, {"content", "[Durable conversation state]\nthe plan so far"}},
      json{{"role", "user"}, {"content", "first question"}},
      json{{"role", "assistant"}, {"content", "first answer"}},
  };
  EXPECT_EQ(session.running_messages, want_messages);
  first.turn.reset();

  // The running list of the session carries the conversation on: nothing is read again.
  session.running_messages.push_back(json{{"role", "user"}, {"content", "kept in the session"}});
  const auto running = session.running_messages;
  SessionAdmission second = admit(message("third question", cid));
  ASSERT_TRUE(second.turn.has_value());
  EXPECT_FALSE(second.turn->context_rebuilt);
  EXPECT_EQ(lane.actions(), want_actions);
  EXPECT_EQ(session.running_messages, running);
}

TEST_F(SessionAdmissionTest, NamedConversationBecomesViewedAndIsMirroredToOtherViews) {
  const int64_t cid = conversation();
  server::AppEventReceiver me = state->app_events.subscribe();
  server::AppEventReceiver other_view = state->app_events.subscribe();
  session.origin = 7;
  WsIn frame = message("  hello there  ", cid);
  frame.web = json("off");
  frame.attachments = json::array({json{{"path", " /tmp/a.txt "}, {"kind", "file"}},
                                   json{{"path", " /tmp/shot.PNG "}, {"kind", "file"}},
                                   json{{"path", "/tmp/clip"}, {"mime", "Video/MP4"}}});
  session.web_default = true;
  SessionAdmission admitted = admit(frame);
  ASSERT_TRUE(admitted.turn.has_value());
  const ChatTurnStart& turn = *admitted.turn;
  EXPECT_EQ(turn.message_text, "hello there");
  EXPECT_FALSE(turn.web_wanted);
  EXPECT_EQ(turn.image_path, "/tmp/shot.PNG");
  EXPECT_EQ(turn.video_path, "/tmp/clip");
  EXPECT_EQ(turn.transport, "ws");
  EXPECT_EQ(turn.turn_id, "t0");
  EXPECT_EQ(turn.turn_id, turn.clock->turn_id());
  EXPECT_EQ(turn.reply_time_limit_secs, 60u);
  EXPECT_TRUE(find_turn_milestone(*turn.clock, "admission").has_value());
  EXPECT_EQ(turns.inflight.inflight_count(), 1);
  EXPECT_EQ(session.viewed_conversation_id, cid);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events[0],
            (json{{"type", "response_status"}, {"status", "thinking"}, {"text", "Preparing the reply."}}));

  auto received = other_view.try_recv();
  ASSERT_EQ(received.status, server::AppEventReceived::Status::event);
  EXPECT_EQ(received.event["cid"], cid);
  EXPECT_EQ(received.event["origin"], 7);
  EXPECT_EQ(received.event["event"], (json{{"type", "user_message_mirror"}, {"content", "hello there"}}));

  // The chat is marked active for three minutes, the person's activity is stamped, and the
  // in-flight handle goes with the turn.
  EXPECT_EQ(turns.activity.work_ms.load(), static_cast<uint64_t>(unix_millis(clock.system_now())));
  EXPECT_EQ(turns.activity.chat_active_until_ms.load(),
            static_cast<uint64_t>(unix_millis(clock.system_now() + std::chrono::seconds(180))));
  admitted.turn.reset();
  EXPECT_EQ(turns.inflight.inflight_count(), 0);
}

TEST_F(SessionAdmissionTest, ConversationOfAnotherAccountIsRefusedLikeAMissingOne) {
  const int64_t foreign = conversation(&other);
  for (const int64_t cid : {foreign, int64_t{999}}) {
    SCOPED_TRACE(cid);
    sink.events.clear();
    SessionAdmission admitted = admit(message("read me that conversation", cid));
    EXPECT_FALSE(admitted.turn.has_value());
    EXPECT_EQ(admitted.ended, FrameEnd::foreign_conversation);
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back(), (json{{"type", "error"}, {"content", "no such conversation"}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(session.turns, 0u);
  EXPECT_EQ(session.viewed_conversation_id, 0);
  EXPECT_EQ(session.conversation_id, 0);
  EXPECT_TRUE(lane.actions().empty());
}

TEST_F(SessionAdmissionTest, EmptyTextEndsTheFrameAndAVoiceCallIsToldItIsReady) {
  struct Case {
    const char* name;
    std::string words;
    std::optional<std::string> mode;
    std::vector<json> want;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt, {}},
      {"blank", " \n\t ", std::nullopt, {}},
      {"voice call", "", "voice_call", {json{{"type", "voice_ready"}}}},
      {"other mode", "", "operator", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.events.clear();
    WsIn frame = message(c.words);
    frame.mode = c.mode;
    SessionAdmission admitted = admit(frame);
    EXPECT_FALSE(admitted.turn.has_value());
    EXPECT_EQ(admitted.ended, FrameEnd::empty_text);
    EXPECT_EQ(sink.events, c.want);
    EXPECT_EQ(turns.inflight.inflight_count(), 0);
  }
  EXPECT_EQ(turns.activity.work_ms.load(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
}

TEST_F(SessionAdmissionTest, OnlyAMessageOverTheLimitGetsTheLongContextNotice) {
  const int64_t cid = conversation();
  struct Case {
    size_t chars;
    bool notice;
  };
  for (const Case c : {Case{100'000, false}, Case{100'001, true}}) {
    SCOPED_TRACE(c.chars);
    sink.events.clear();
    SessionAdmission admitted = admit(message(std::string(c.chars, 'a'), cid));
    ASSERT_TRUE(admitted.turn.has_value());
    size_t notices = 0;
    for (const json& e : sink.events) {
      if (e.value("type", "") != "info") continue;
      ++notices;
      EXPECT_TRUE(e.value("content", "").starts_with("Preparing long context (~"));
      EXPECT_TRUE(e.value("content", "").ends_with(" tokens)..."));
    }
    EXPECT_EQ(notices, c.notice ? 1u : 0u);
  }
}

TEST_F(SessionAdmissionTest, VoiceClipIsAnsweredByItsTranscriptOrEndsOnTheVoicePath) {
  const int64_t cid = conversation();
  std::optional<std::string> transcript = "  turn the lights on ";
  services.voice_turn = [&transcript](ChatSocketSession&,
                                      const WsIn&) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return transcript;
  };
  WsIn clip = message("", cid);
  clip.type = "voice_audio";
  SessionAdmission heard = admit(clip);
  ASSERT_TRUE(heard.turn.has_value());
  EXPECT_TRUE(heard.turn->is_voice_audio);
  EXPECT_EQ(heard.turn->message_text, "turn the lights on");
  EXPECT_EQ(text("SELECT content FROM messages WHERE role = 'user'"), "turn the lights on");
  heard.turn.reset();

  transcript.reset();
  SessionAdmission unheard = admit(clip);
  EXPECT_FALSE(unheard.turn.has_value());
  EXPECT_EQ(unheard.ended, FrameEnd::voice_ended);
}

TEST_F(SessionAdmissionTest, InMemoryDatabaseRefusesTheTurn) {
  server::set_database_ephemeral_state({"disk full", "/data/sivora.db"});
  SessionAdmission admitted = admit(message("hello", conversation()));
  server::clear_database_ephemeral_state();
  EXPECT_EQ(admitted.ended, FrameEnd::database_ephemeral);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0]["code"], "database_ephemeral");
  EXPECT_EQ(sink.events[0]["reason"], "disk full");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(SessionAdmissionTest, BuildsAreAskedToYieldForTheTurnAndResumeAfterIt) {
  std::atomic<int> resumed{0};
  services.ask_background_builds_to_yield = [] { return size_t{2}; };
  services.resume_background_builds = [&resumed] {
    resumed.fetch_add(1);
    return size_t{2};
  };
  SessionAdmission admitted = admit(message("hello", conversation()));
  ASSERT_TRUE(admitted.turn.has_value());
  EXPECT_TRUE(capture.contains("[Broker] a reply is starting: asked 2 background build(s) to yield now"));
  size_t told = 0;
  for (const auto& event : sink.events)
    told += event.value("type", "") == "response_status" &&
            event.value("text", "") ==
                "The Operator is finishing its current build step on the local model; your reply starts right after.";
  EXPECT_EQ(told, 1u) << "the person is told the builds are pausing";
  EXPECT_EQ(resumed.load(), 0);
  admitted.turn.reset();
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_TRUE(capture.contains("[Broker] reply finished - resuming 2 build(s)"));
}

TEST_F(SessionAdmissionTest, OperatorPriorityIsWrittenToTheSettings) {
  env.set("SIVO_CHAT_PRIORITY_YIELD_MS", "1200");
  services.operator_run = [port = state->lanes->ports.main] { return OperatorRunView{true, port, {}, {}}; };
  SessionAdmission admitted = admit(message("hello", conversation()));
  ASSERT_TRUE(admitted.turn.has_value());
  const uint64_t until = static_cast<uint64_t>(unix_millis(clock.system_now())) + 1200;
  EXPECT_EQ(admitted.turn->chat_priority_until_ms, until);
  EXPECT_EQ(db::get_setting(*state->database, nullptr, kOwnerAccountId, "operator_chat_priority_pending"),
            "true");
  EXPECT_EQ(db::get_setting(*state->database, nullptr, kOwnerAccountId, "operator_chat_priority_until_ms"),
            std::to_string(until));
}

TEST_F(SessionAdmissionTest, HistoryCapModelFromTheFrameTheSettingOrTheBuiltInName) {
  const RequestContext owner;
  EXPECT_EQ(history_cap_model(state->database.get(), owner, std::string("   ")), "Qwen3.5-2B-Q4_0.gguf");
  ASSERT_TRUE(db::upsert_setting(*state->database, &owner, kOwnerAccountId, "active_model", " tiny.gguf "));
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "tiny.gguf"},
      {" \t ", "tiny.gguf"},
      {" named.gguf ", "named.gguf"},
  };
  for (const auto& [framed, want] : cases) {
    SCOPED_TRACE(framed.value_or("<absent>"));
    EXPECT_EQ(history_cap_model(state->database.get(), owner, framed), want);
  }
  EXPECT_EQ(history_cap_model(nullptr, owner, std::nullopt), "Qwen3.5-2B-Q4_0.gguf");
}

TEST(SessionAdmissionRulesTest, PriorityHoldIsClampedTo500Through20000) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 15000}, {"100", 500},
      {"60000", 20000},      {" 1200 ", 1200},
      {"abc", 15000},        {"", 15000},
      {"-5", 15000},         {"500", 500},
      {"20000", 20000},      {"99999999999999999999999", 20000},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw.value_or("<unset>"));
    MapEnv env;
    if (raw) env.set("SIVO_CHAT_PRIORITY_YIELD_MS", *raw);
    EXPECT_EQ(chat_priority_yield_ms(env), want);
  }
}

TEST(SessionAdmissionRulesTest, OperatorPriorityUnlessTheLanesSitOnDifferentGpus) {
  struct Case {
    const char* name;
    OperatorRunView run;
    bool want;
  };
  const Case cases[] = {
      {"no run", {false, 18080, {}, {}}, false},
      {"same port", {true, 18080, 0, 1}, true},
      {"other port, same gpu", {true, 18081, 0, 0}, true},
      {"other port, other gpu", {true, 18081, 0, 1}, false},
      {"other port, gpu unknown", {true, 18081, std::nullopt, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operator_priority_applies(c.run, 18080), c.want);
  }
}

TEST(SessionAdmissionRulesTest, TruthyJsonValues) {
  const std::pair<json, bool> cases[] = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {-2, true},
      {2, true},
      {0.0, false},
      {0.5, false},
      {1.0, false},
      {1.5, false},
      {json(uint64_t{18446744073709551615ULL}), false},
      {"yes", true},
      {"Yes", true},
      {"0", false},
      {"false", false},
      {" FALSE ", false},
      {"off", false},
      {"Off", false},
      {"", false},
      {"  ", false},
      {nullptr, false},
      {json::array({1}), false},
      {json::object(), false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(is_truthy_json_value(value), want);
  }
}

TEST(SessionAdmissionRulesTest, FirstImageAndVideoAttachments) {
  struct Case {
    json attachments;
    std::string image;
    std::string video;
  };
  const Case cases[] = {
      {nullptr, "", ""},
      {json::array({json{{"path", "/a/photo.JPEG"}}}), "/a/photo.JPEG", ""},
      {json::array({json{{"path", "/a/x.bin"}, {"mime", "image/heic"}}}), "/a/x.bin", ""},
      {json::array({json{{"path", "/a/x"}, {"kind", "Image"}}}), "/a/x", ""},
      {json::array({json{{"path", "/a/movie.mkv"}}, json{{"path", "/a/b.gif"}}}), "/a/b.gif", "/a/movie.mkv"},
      {json::array({json{{"path", "   "}, {"kind", "image"}}, json{{"path", "/a/c.png"}}}), "", ""},
      {json::array({json{{"path", "/a.dir/readme"}}, json{{"path", "/a/d.tar.gz"}}}), "", ""},
      // A placeholder picture stands for none: the next real one is taken.
      {json::array({json{{"path", " /ui/Placeholder/image.jpg"}}, json{{"path", "/a/real.png"}}}), "/a/real.png",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attachments.dump());
    EXPECT_EQ(first_image_attachment_path(c.attachments), c.image);
    EXPECT_EQ(first_video_attachment_path(c.attachments), c.video);
  }
}

}  // namespace
}  // namespace sivo::chat
