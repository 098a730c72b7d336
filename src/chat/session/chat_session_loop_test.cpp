#include "chat/session/chat_session_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/session/testing/session_fixtures.h"
#include "chat/turn/chat_mirror.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/scheduled_tasks.h"
#include "db/stores/users.h"
#include "server/auth/token_issue.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using testing::SessionHarness;

std::optional<std::string> setting(SessionHarness& h, int64_t account, const char* key) {
  RequestContext ctx;
  ctx.account_id = account;
  return db::get_setting(*h.state->database, &ctx, account, key);
}

// Account 1 is the owner; account 2 is a second user of the device.
int64_t new_conversation(SessionHarness& h, int64_t account) {
  EXPECT_EQ(db::get_or_create_user_id(*h.state->database, "owner").value_or(0), 1);
  EXPECT_EQ(db::get_or_create_user_id(*h.state->database, "second").value_or(0), 2);
  RequestContext ctx;
  ctx.account_id = account;
  auto id = db::insert_conversation_row(*h.state->database, &ctx, "talk");
  EXPECT_TRUE(id) << id.error().message;
  return id.value_or(0);
}

struct ControlCase {
  const char* name;
  std::string frame;
  std::vector<json> events;  // what the session answers before the probe's answer
};

TEST(ChatSessionLoop, ControlFramesAnswerAsTheTableSays) {
  const std::vector<ControlCase> cases = {
      {"warmup", R"({"type":"warmup"})", {}},
      {"voice_interrupt",
       R"({"type":"voice_interrupt","reason":"barge-in","interaction_turn":3})",
       {json{{"type", "voice_ready"}}}},
      {"set_autonomy",
       R"({"type":"set_autonomy","level":3})",
       {json{{"type", "autonomy_notification"},
             {"priority", "info"},
             {"category", "Autonomy"},
             {"message", "Autonomy level set to 3"}}}},
      {"set_autonomy without level", R"({"type":"set_autonomy"})", {}},
      // A frame that breaks the inbound record is dropped without an answer; the session goes on.
      {"set_autonomy level out of range", R"({"type":"set_autonomy","level":300})", {}},
      {"op_cancel between turns",
       R"({"type":"op_cancel","cid":4})",
       {json{{"type", "op_thinking"}, {"label", "Cancelling Operator..."}}}},
      {"view", R"({"type":"view","cid":12})", {}},
      {"prewarm", R"({"type":"prewarm"})", {}},
      {"not JSON", "{oops", {}},
      {"not an object", "[1,2]", {}},
      {"duplicate key", R"({"type":"view","type":"view"})", {}},
      // A frame nested too deeply is unparsable: dropped, and the session goes on answering.
      {"nested too deeply",
       R"({"text":"hi","attachments":)" + std::string(300000, '[') + std::string(300000, ']') + "}", {}},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.start();
    h.socket->push_text(c.frame);
    EXPECT_EQ(h.events_until_voice_ended(), c.events);
    EXPECT_TRUE(h.turn.frames.empty()) << "a control frame ran a turn";
  }
}

TEST(ChatSessionLoop, SetAutonomyStoresTheLevelAndABinaryFrameIsIgnored) {
  SessionHarness h;
  h.start();
  h.socket->push_binary(R"({"text":"not a turn"})");
  h.socket->push_json({{"type", "set_autonomy"}, {"level", 3}});
  ASSERT_EQ(h.events_until_voice_ended().size(), 1u);
  EXPECT_EQ(setting(h, 1, "autonomy_level"), "3");
  EXPECT_TRUE(h.turn.frames.empty());
}

TEST(ChatSessionLoop, AnyOtherFrameIsAChatTurnAndAVoiceClipIsNot) {
  SessionHarness h;
  h.start();
  h.socket->push_json({{"type", "voice_audio"}, {"data", "AAAA"}});
  h.socket->push_json({{"type", "shout"}, {"text", "hello there"}, {"cid", 0}});
  auto started = h.socket->next_sent();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["type"], "turn_started");
  EXPECT_EQ((*started)["text"], "hello there");
  EXPECT_EQ((*h.socket->next_sent())["type"], "done");
  ASSERT_EQ(h.turn.frames.size(), 1u) << "the voice clip went to the chat turn";
}

TEST(ChatSessionLoop, AnOversizedMessageGetsTheErrorThenTheCloseAndEndsTheSession) {
  SessionHarness h;
  h.start();
  h.socket->push_too_large();
  EXPECT_EQ(h.socket->next_sent(), (json{{"type", "error"}, {"content", "WebSocket message too large"}}));
  ASSERT_TRUE(h.ended());
  EXPECT_EQ(h.socket->close_code(), 1009);
}

TEST(ChatSessionLoop, AnOversizedMessageDuringATurnStopsItAndEndsTheSession) {
  SessionHarness h;
  h.turn.hold = true;
  h.start();
  h.socket->push_json({{"text", "long answer please"}, {"cid", 7}});
  ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
  h.socket->push_too_large();
  std::vector<json> rest;
  while (auto e = h.socket->next_sent(std::chrono::milliseconds(500))) rest.push_back(*e);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), (json{{"type", "error"}, {"content", "WebSocket message too large"}}));
  EXPECT_TRUE(h.ended());
  EXPECT_FALSE(h.turn.is_released());
  // The turn saw its cancel token fire (its done was refused by the closed socket).
  EXPECT_EQ(h.socket->close_code(), 1009);
}

struct StopCase {
  const char* name;
  json stop;
  bool stops;
};

TEST(ChatSessionLoop, AStopFrameEndsTheRunningTurnAndOtherFramesWaitForIt) {
  const std::vector<StopCase> cases = {
      {"same conversation", {{"type", "op_cancel"}, {"cid", 7}}, true},
      {"no conversation", {{"type", "op_cancel"}}, true},
      {"conversation 0", {{"type", "op_cancel"}, {"cid", 0}}, true},
      {"another conversation", {{"type", "op_cancel"}, {"cid", 8}}, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.turn.hold = true;
    h.start();
    h.socket->push_json({{"text", "write a long poem"}, {"cid", 7}});
    ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
    // Read during the turn: the first waits for the turn's end, the stop does not.
    h.socket->push_json({{"type", "voice_interrupt"}});
    h.socket->push_json(c.stop);
    if (!c.stops) h.turn.release();
    EXPECT_EQ(h.socket->next_sent(), (json{{"type", "done"}, {"content", c.stops ? "stopped" : "released"}}));
    EXPECT_EQ(h.socket->next_sent(), (json{{"type", "voice_ready"}}))
        << "the queued frame was not handled after the turn";
    std::vector<json> after = h.events_until_voice_ended();
    if (c.stops) {
      EXPECT_TRUE(after.empty()) << "the stop frame was handled a second time";
    } else {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0]["type"], "op_thinking");
    }
  }
}

TEST(ChatSessionLoop, EachTurnGetsAFreshCancelToken) {
  SessionHarness h;
  h.turn.hold = true;
  h.start();
  h.socket->push_json({{"text", "first"}, {"cid", 7}});
  ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
  h.socket->push_json({{"type", "op_cancel"}});
  ASSERT_EQ((*h.socket->next_sent())["content"], "stopped");
  h.socket->push_json({{"text", "second"}, {"cid", 7}});
  ASSERT_EQ((*h.socket->next_sent())["text"], "second");
  h.turn.release();
  EXPECT_EQ((*h.socket->next_sent())["content"], "released")
      << "the second turn inherited the first one's stop";
}

TEST(ChatSessionLoop, MirrorEventsReachOnlyTheViewOfTheSameAccountFromAnotherSession) {
  SessionHarness h;
  const int64_t own = new_conversation(h, 1);
  const int64_t foreign = new_conversation(h, 2);
  h.start();
  auto mirror = [](int64_t cid, uint64_t origin, int64_t account, json event) {
    return json{
        {"type", "mirror"}, {"cid", cid}, {"origin", origin}, {"account_id", account}, {"event", event}};
  };
  const json marker = {{"type", "op_status"}, {"step", 1}};
  const uint64_t other_origin = 999'999'999;
  auto forwarded_before_marker = [&] {
    h.state->app_events.send(marker);
    std::vector<json> got;
    while (auto e = h.socket->next_sent()) {
      if (*e == marker) return got;
      got.push_back(*e);
    }
    ADD_FAILURE() << "the marker never arrived";
    return got;
  };

  ASSERT_TRUE(h.events_until_voice_ended().empty());  // subscribed
  // Viewing nothing: no mirrored event, but a plain published event passes.
  h.state->app_events.send(
      mirror(own, other_origin, 1, {{"type", "user_message_mirror"}, {"content", "hi"}}));
  EXPECT_TRUE(forwarded_before_marker().empty());

  h.socket->push_json({{"type", "view"}, {"cid", own}});
  ASSERT_TRUE(h.events_until_voice_ended().empty());
  h.state->app_events.send(
      mirror(own, other_origin, 1, {{"type", "user_message_mirror"}, {"content", "hi"}}));
  h.state->app_events.send(
      mirror(own, other_origin, 2, {{"type", "user_message_mirror"}, {"content", "other account"}}));
  h.state->app_events.send(mirror(own + 100, other_origin, 1, {{"type", "token"}, {"content", "elsewhere"}}));
  h.state->app_events.send(mirror(own, other_origin, 1, "plain text"));
  EXPECT_EQ(forwarded_before_marker(),
            (std::vector<json>{{{"type", "user_message_mirror"}, {"content", "hi"}, {"_mirror", true}},
                               "plain text"}));

  h.state->app_events.send(json{{"type", "mirror"}, {"cid", own}, {"origin", 0}, {"account_id", 1}});
  EXPECT_TRUE(forwarded_before_marker().empty()) << "a mirror without an event was forwarded";

  // A view of another account's conversation shows nothing of it.
  h.socket->push_json({{"type", "view"}, {"cid", foreign}});
  ASSERT_TRUE(h.events_until_voice_ended().empty());
  h.state->app_events.send(
      mirror(foreign, other_origin, 2, {{"type", "user_message_mirror"}, {"content", "x"}}));
  h.state->app_events.send(
      mirror(foreign, other_origin, 1, {{"type", "user_message_mirror"}, {"content", "y"}}));
  EXPECT_TRUE(forwarded_before_marker().empty());
}

json user_message_mirror(const std::string& text) {
  return {{"type", "user_message_mirror"}, {"content", text}};
}

TEST(ChatSessionLoop, TwoSessionsOnOneConversationSeeEachOthersEventsButNotTheirOwn) {
  SessionHarness h;
  const int64_t cid = new_conversation(h, 1);
  // Each turn publishes the user's message for the conversation's other views.
  h.services->run_turn = [](ChatSocketSession& session, WsIn frame) -> boost::asio::awaitable<void> {
    mirror_chat_event(*session.app, session.ctx, *frame.cid, session.origin, user_message_mirror(frame.text));
    co_return;
  };
  auto other = std::make_shared<testing::ScriptedSocket>(h.io.get_executor());
  h.start(ChatSocketParams{.conversation_id = cid});
  auto other_done = boost::asio::co_spawn(
      h.io, run_chat_socket_session(other, *h.state, ChatSocketParams{.conversation_id = cid}, h.services),
      boost::asio::use_future);
  // Both sessions are subscribed once each has answered a frame.
  ASSERT_TRUE(h.events_until_voice_ended().empty());
  other->push_json({{"type", "voice_end"}});
  ASSERT_EQ((*other->next_sent())["type"], "voice_ended");

  h.socket->push_json({{"text", "from the first"}, {"cid", cid}});
  json expected = user_message_mirror("from the first");
  expected["_mirror"] = true;
  EXPECT_EQ(other->next_sent(), expected);
  const json marker = {{"type", "op_status"}};
  h.state->app_events.send(marker);
  EXPECT_EQ(h.socket->next_sent(), marker) << "the first session got its own mirrored event back";
  EXPECT_EQ(other->next_sent(), marker);

  other->hang_up();
  EXPECT_EQ(other_done.wait_for(testing::kWaitLimit), std::future_status::ready);
}

}  // namespace
}  // namespace sivo::chat

namespace sivo::chat {
namespace {

TEST(ChatSessionSetUp, TheLocationComesFromTheQueryElseTheStoredValuesAndTheSessionIsCounted) {
  SessionHarness h;
  RequestContext ctx;
  auto& db = *h.state->database;
  ASSERT_TRUE(db::upsert_setting(db, &ctx, 1, "last_geo_lat", "48.1"));
  ASSERT_TRUE(db::upsert_setting(db, &ctx, 1, "last_geo_lon", "200"));
  ASSERT_TRUE(db::upsert_setting(db, &ctx, 1, "last_geo_tz", " Europe/Berlin "));
  ASSERT_TRUE(db::upsert_setting(db, &ctx, 1, "sessions_since_consolidation", "4"));
  // The query's latitude was out of range (the route dropped it); its longitude stands.
  h.start(ChatSocketParams{.web = true, .longitude = 10.25, .location_given = true});
  h.socket->push_json({{"text", "where am I"}, {"client_device", {{"platform", "Android 14"}}}});
  ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
  ASSERT_EQ(h.turn.seen.size(), 1u);
  const testing::SessionSeen& seen = h.turn.seen[0];
  EXPECT_EQ(seen.latitude, 48.1);
  EXPECT_EQ(seen.longitude, 10.25);
  EXPECT_EQ(seen.time_zone, "Europe/Berlin");
  EXPECT_TRUE(seen.location_given);
  EXPECT_TRUE(seen.web_default);
  EXPECT_TRUE(seen.compact_device);
  EXPECT_EQ(seen.system_prompt, "You are the test assistant.");
  EXPECT_EQ(seen.running_messages, 1u);
  EXPECT_EQ(seen.frame_arrival_ms, unix_millis(h.clock.system_now()));
  EXPECT_EQ(setting(h, 1, "last_geo_lat"), "48.1");
  EXPECT_EQ(setting(h, 1, "last_geo_lon"), "10.25");
  EXPECT_EQ(setting(h, 1, "last_geo_tz"), "Europe/Berlin");
  EXPECT_EQ(setting(h, 1, "sessions_since_consolidation"), "5");
}

TEST(ChatSessionSetUp, AGarbledCounterRestartsAtOneAndAForeignQueryConversationIsNotTaken) {
  SessionHarness h;
  const int64_t foreign = new_conversation(h, 2);
  RequestContext ctx;
  ASSERT_TRUE(db::upsert_setting(*h.state->database, &ctx, 1, "sessions_since_consolidation", "many"));
  h.start(ChatSocketParams{.conversation_id = foreign});
  h.socket->push_json({{"text", "hello"}});
  ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
  EXPECT_EQ(h.turn.seen[0].conversation_id, 0);
  EXPECT_EQ(h.turn.seen[0].viewed_conversation_id, 0);
  EXPECT_EQ(setting(h, 1, "sessions_since_consolidation"), "1");
  h.socket->hang_up();
  ASSERT_TRUE(h.ended());
  EXPECT_TRUE(h.saved_kv_slots.empty()) << "another account's conversation slot was saved";
}

TEST(ChatSessionLoop, AMessageLeftQueuedByATurnIsTakenBeforeTheNextWait) {
  log::Capture capture;  // outlives the session, which logs until it ends
  SessionHarness h;
  h.turn.queue_after_first = "and one more thing";
  h.start();
  h.socket->push_json({{"text", "first"}, {"cid", 7}});
  EXPECT_EQ((*h.socket->next_sent())["text"], "first");
  EXPECT_EQ((*h.socket->next_sent())["type"], "done");
  auto second = h.socket->next_sent();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["text"], "and one more thing");
  EXPECT_EQ((*second)["cid"], 7);
  EXPECT_TRUE(
      capture.contains("[Turn] taking the message that arrived while the previous run was finishing"));
}

TEST(ChatSessionLoop, AnIdleFreshSessionOffersSuggestionsOncePerGap) {
  SessionHarness h;
  RequestContext ctx;
  ASSERT_EQ(db::get_or_create_user_id(*h.state->database, "owner").value_or(0), 1);
  for (const char* name : {"a", "b", "c"})
    ASSERT_TRUE(db::insert_task(*h.state->database, &ctx, name, "0 9 * * *", "do it"));
  h.services->count_ranked_memories = [](server::AppState&, const RequestContext&,
                                         std::string_view query) -> std::optional<size_t> {
    return query == "todo" ? 2 : 0;
  };
  h.start();
  ASSERT_TRUE(h.events_until_voice_ended().empty());  // set up; its last activity is now
  // The timer fires before the session has been quiet for its whole period: nothing.
  h.clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(h.fire_idle_timer());
  h.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.fire_idle_timer());
  EXPECT_EQ(h.socket->next_sent_text(),
            R"({"type":"proactive","suggestions":[)"
            R"({"text":"You have 3 pending tasks that could be started","action":"show_todos","priority":2},)"
            R"({"text":"Found 2 memory items related to todos","action":"show_memory","priority":3}]})");
  EXPECT_EQ(h.state->last_idle_suggestion_unix.load(), unix_seconds(h.clock.system_now()));
  // Within the gap the process offers nothing more.
  h.clock.advance(std::chrono::seconds(14'399));
  ASSERT_TRUE(h.fire_idle_timer());
  EXPECT_TRUE(h.events_until_voice_ended().empty());
}

TEST(ChatSessionLoop, NoSuggestionsWithTheSwitchOffOrAfterATurn) {
  for (const bool after_turn : {false, true}) {
    SCOPED_TRACE(after_turn ? "after a turn" : "switch off");
    SessionHarness h;
    h.services->count_ranked_memories = [](server::AppState&, const RequestContext&, std::string_view) {
      return std::optional<size_t>(5);
    };
    if (!after_turn) h.state->proactive_enabled = false;
    h.start();
    ASSERT_TRUE(h.events_until_voice_ended().empty());
    if (after_turn) {
      h.socket->push_json({{"text", "hi"}});
      ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
      ASSERT_EQ((*h.socket->next_sent())["type"], "done");
    }
    h.clock.advance(std::chrono::hours(5));
    ASSERT_TRUE(h.fire_idle_timer());
    EXPECT_TRUE(h.events_until_voice_ended().empty());
    EXPECT_EQ(h.state->last_idle_suggestion_unix.load(), 0);
  }
}

struct EndCase {
  const char* name;
  int turns;
  bool query_conversation;
  bool hook_record;
  uint64_t xp_gained;
};

TEST(ChatSessionEnd, SavesTheSlotRecordsTheHookAndRewardsLongSessions) {
  const std::vector<EndCase> cases = {
      {"closed before any turn", 0, true, false, 0},
      {"four turns", 4, false, true, 0},
      {"five turns", 5, false, true, 5},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;  // outlives the session, which logs until it ends
    SessionHarness h;
    const int64_t cid = new_conversation(h, 1);
    h.start(c.query_conversation ? ChatSocketParams{.conversation_id = cid} : ChatSocketParams{});
    for (int i = 0; i < c.turns; ++i) {
      h.socket->push_json({{"text", "turn " + std::to_string(i)}, {"cid", cid}});
      ASSERT_EQ((*h.socket->next_sent())["type"], "turn_started");
      ASSERT_EQ((*h.socket->next_sent())["type"], "done");
    }
    h.socket->hang_up();
    ASSERT_TRUE(h.ended());
    EXPECT_EQ(h.saved_kv_slots, std::vector<int64_t>{cid});
    const std::string line = fmt::format("[SessionHook] Session ended: conv={}, messages={}", cid, c.turns);
    EXPECT_EQ(capture.contains(line), c.hook_record);
    EXPECT_EQ(setting(h, 1, "last_session_messages"),
              c.hook_record ? std::optional<std::string>(std::to_string(c.turns)) : std::nullopt);
    EXPECT_EQ(setting(h, 1, "last_session_conversation"),
              c.hook_record ? std::optional<std::string>(std::to_string(cid)) : std::nullopt);
    EXPECT_EQ(h.state->companion.snapshot().xp, c.xp_gained);
  }
}

TEST(ChatSessionEnd, ASessionWithoutAConversationSavesNoSlot) {
  SessionHarness h;
  h.start();
  h.socket->hang_up();
  ASSERT_TRUE(h.ended());
  EXPECT_TRUE(h.saved_kv_slots.empty());
}

}  // namespace
}  // namespace sivo::chat
