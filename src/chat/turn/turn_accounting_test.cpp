// The accounting of an answered session turn: the price table, the timing and speed rules, the
// token floor, the turn clock's marks and lines, the usage event's key order, the companion
// record's day, streak and mood, the transcript and snapshot cuts, and the saving steps against a
// real database file.
#include "chat/turn/turn_accounting.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/state/chat_lane_slots.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "context/structured_handoff.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "lanes/lane_runtime_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::milliseconds;

TEST(TurnCostTest, PricesProviderQualifiedNamesByTheFirstRowTheyContain) {
  struct Case {
    const char* model;
    double input_per_million;
    double output_per_million;
  };
  const Case cases[] = {
      {"Qwen3.5-2B-Q4_0.gguf", 0, 0},
      {"gpt-4o", 0, 0},  // a bare name is not a provider's
      {"openai/gpt-4o-2024-08-06", 2.5, 10},
      {"openai/gpt-4o-mini-2024", 0.15, 0.6},  // not a "gpt-4o"
      {"openai/gpt-4o-realtime", 2.5, 10},      // a "gpt-4o" variant
      {"azure/my-gpt-4-deploy", 30, 60},        // the row's text anywhere in the id
      {"openai/GPT-4-turbo", 30, 60},
      {"openai/gpt-3.5-turbo", 0.5, 1.5},
      {"azure/gpt-35-turbo", 0.5, 1.5},
      {"anthropic/claude-3-opus-20240229", 15, 75},
      {"anthropic/claude-opus-4", 15, 75},
      {"anthropic/claude-3-sonnet", 3, 15},
      {"anthropic/claude-sonnet-4-5", 3, 15},
      {"anthropic/claude-3-haiku", 0.25, 1.25},
      {"anthropic/claude-haiku-4-5", 0.25, 1.25},
      {"google/gemini-2.0-flash", 0.5, 1.5},
      {"deepseek/deepseek-chat", 0.14, 0.28},
      {"mistral/mistral-large", 1, 3},  // a provider model the table does not know
      {"openrouter/anthropic/claude-3-haiku", 0.25, 1.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const double want = 2'000'000.0 / 1e6 * c.input_per_million + 500'000.0 / 1e6 * c.output_per_million;
    EXPECT_DOUBLE_EQ(turn_cost_usd(c.model, 2'000'000, 500'000), want);
  }
}

TEST(TurnTimingsTest, FiguresAndSpeedFollowTheFirstToken) {
  const auto turn_start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<uint64_t> first_token_ms;
    std::optional<uint64_t> first_response_ms;
    uint64_t time_ms;
    std::string answer;
    uint64_t want_model_ttft;
    uint64_t want_ttft;
    std::string want_speed;
  };
  const std::string answer(40, 'a');
  const uint32_t tokens = context::estimate_text_tokens("m.gguf", answer);
  const auto speed = [tokens](double ms) { return fmt::format("{:.1f}", tokens / (ms / 1000.0)); };
  const Case cases[] = {
      {"generation after the first token", 1000, 1200, 3000, answer, 1000, 1200, speed(2000)},
      {"a quick finish counts the whole time", 1000, std::nullopt, 1100, answer, 1000, 1000, speed(1100)},
      {"no first token", std::nullopt, std::nullopt, 4000, answer, 4000, 4000, speed(4000)},
      {"exactly 250 ms of generation", 750, std::nullopt, 1000, answer, 750, 750, speed(250)},
      {"a slow trickle is shown as 0.1", 0, std::nullopt, 3'600'000, "", 0, 0, "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnAccountingFigures f;
    f.model = "m.gguf";
    f.model_request_start = turn_start + milliseconds(400);
    f.model_first_token_ms = c.first_token_ms;
    f.turn_first_response_ms = c.first_response_ms;
    const TurnTimings t =
        compute_turn_timings(f, turn_start, f.model_request_start + milliseconds(c.time_ms), c.answer);
    EXPECT_EQ(t.time_ms, c.time_ms);
    EXPECT_EQ(t.model_ttft_ms, c.want_model_ttft);
    EXPECT_EQ(t.ttft_ms, c.want_ttft);
    EXPECT_EQ(t.pre_model_ms, 400u);
    EXPECT_EQ(t.turn_ttft_ms, 400u + c.want_model_ttft);
    EXPECT_EQ(t.speed_tps, c.want_speed);
  }
}

TEST(TurnTimingsTest, AnEmptyAnswerStillCountsOneToken) {
  TurnAccountingFigures f;
  f.model = "m.gguf";
  const TurnTimings t = compute_turn_timings(f, f.model_request_start, f.model_request_start, "");
  EXPECT_EQ(t.output_tokens, 1u);
  EXPECT_EQ(t.time_ms, 0u);
  EXPECT_EQ(t.speed_tps, "1000.0");  // one token over the 1 ms a zero time counts as
}

class TurnClockTest : public ::testing::Test {
 protected:
  ManualClock clock;
  InflightTurnRegistry registry{clock};
  TurnClock turn_clock{registry, clock, 60};
};

TEST_F(TurnClockTest, AnsweredTurnMarksAndLine) {
  mark_turn_milestone(turn_clock, "admission");
  clock.advance(milliseconds(900));
  TurnAccountingFigures f;
  f.model = "m.gguf";
  f.model_answered = true;
  f.turn_first_response_ms = 1500;
  TurnTimings t;
  t.turn_ttft_ms = 1400;
  clock.advance(milliseconds(1100));
  mark_turn_clock_end(turn_clock, f, t, "hello");
  EXPECT_EQ(find_turn_milestone(turn_clock, "first_decode"), 1400u);
  EXPECT_EQ(find_turn_milestone(turn_clock, "first_answer_frame"), 1500u);
  EXPECT_EQ(find_turn_milestone(turn_clock, "done"), 2000u);
  EXPECT_FALSE(find_turn_milestone(turn_clock, "deadline_missed").has_value());
  EXPECT_EQ(turn_clock_line(turn_clock, "ws", "m.gguf", 1),
            "[TurnClock] turn=t0 transport=ws model=m.gguf attempt=1 elapsed_ms=2000 answer_ms=1500 "
            "promise_ms=3000 budget_ms=60000 remaining_ms=58000 miss=false providers=0 "
            "admission=0 first_decode=1400 first_answer_frame=100 done=500");
}

TEST_F(TurnClockTest, UnansweredTurnMissesThePromise) {
  turn_clock.waits().push_back(ProviderWait{std::nullopt, 700, "openai/gpt-4o"});
  clock.advance(milliseconds(4000));
  TurnAccountingFigures f;
  f.turn_first_response_ms = 100;  // no model answered: not an answer mark
  TurnTimings t;
  t.turn_ttft_ms = 4000;
  mark_turn_clock_end(turn_clock, f, t, "");
  EXPECT_FALSE(find_turn_milestone(turn_clock, "first_answer_frame").has_value());
  EXPECT_EQ(find_turn_milestone(turn_clock, "deadline_missed"), 4000u);
  EXPECT_EQ(
      turn_clock_line(turn_clock, "ws", "x", 2),
      "[TurnClock] turn=t0 transport=ws model=x attempt=2 elapsed_ms=4000 answer_ms=none promise_ms=3000 "
      "budget_ms=60000 remaining_ms=56000 miss=true providers=1 first_decode=4000 done=0 deadline_missed=0 "
      "provider=700 this_device=3300");
  const ordered_json j = turn_clock_json(turn_clock, 2);
  EXPECT_EQ(j.dump(), R"({"turn_id":"t0","attempt":2,"elapsed_ms":4000,"answer_ms":null,"promise_ms":3000,)"
                      R"("budget_ms":60000,"miss":true,"provider_ms":700,"this_device_ms":3300,)"
                      R"("providers":[{"model":"openai/gpt-4o","elapsed_ms":700,"first_content_ms":null}],)"
                      R"("marks":{"first_decode":4000,"done":4000,"deadline_missed":4000}})");
}

TEST_F(TurnClockTest, NothingMarkedAndBudgetSpent) {
  TurnClock short_clock{registry, clock, 5};
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(
      turn_clock_line(short_clock, "ws", "m", 1),
      "[TurnClock] turn=t1 transport=ws model=m attempt=1 elapsed_ms=9000 answer_ms=none promise_ms=3000 "
      "budget_ms=5000 remaining_ms=0 miss=true providers=0 nothing was marked");
}

TEST_F(TurnClockTest, UsageEventKeysInOrder) {
  TurnAccountingFigures f;
  f.model = "openai/gpt-4o";
  f.prompt_tokens = 1000;
  f.response_source = "local-stream:18080";
  f.window.context_window = 8192;
  f.window.desired_context_window = 16384;
  f.window.theoretical_context_window = 32768;
  f.window.backend_context_source = "props";
  f.context_ledger["retained_tokens"] = 900;
  f.recall_ms = 3;
  f.context_probe_ms = 4;
  TurnTimings t;
  t.output_tokens = 20;
  t.ttft_ms = 120;
  t.model_ttft_ms = 100;
  t.time_ms = 900;
  t.speed_tps = "25.0";
  const ordered_json usage = build_usage_event(f, t, 0.0045, turn_clock);
  std::vector<std::string> keys;
  for (const auto& [key, value] : usage.items()) keys.push_back(key);
  const std::vector<std::string> want = {"type",
                                         "tokens",
                                         "prompt_tokens",
                                         "ttft_ms",
                                         "first_response_ms",
                                         "model_ttft_ms",
                                         "time_ms",
                                         "speed_tps",
                                         "model",
                                         "context_window",
                                         "desired_context_window",
                                         "theoretical_context_window",
                                         "backend_context_window",
                                         "backend_context_source",
                                         "context_ledger",
                                         "agentic_context_plan",
                                         "recall_ms",
                                         "context_probe_ms",
                                         "response_source",
                                         "cost_usd",
                                         "turn_clock"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(usage["first_response_ms"], 120);
  EXPECT_TRUE(usage["backend_context_window"].is_null());
  EXPECT_EQ(usage["speed_tps"], "25.0");
  EXPECT_EQ(usage["context_ledger"]["retained_tokens"], 900);
  EXPECT_EQ(usage["turn_clock"]["turn_id"], "t0");
}

TEST(ChatTraceTest, LineCarriesTheFiguresInOrder) {
  TurnAccountingFigures f;
  f.model = "m.gguf";
  f.response_source = "local-stream:18080";
  f.workload = "coding";
  f.context_mode = "adaptive";
  f.history_messages = 6;
  f.request_messages = 8;
  f.prompt_tokens = 512;
  f.context_ledger["retained_tokens"] = 500;
  f.context_ledger["cacheable_tokens"] = 300;
  f.window.context_window = 8192;
  f.window.desired_context_window = 16384;
  f.window.backend_context_window = 8192;
  f.recall_ms = 2;
  f.context_probe_ms = 9;
  f.engine_prompt_n = 17;
  TurnTimings t{1000, 200, 250, 40, 240, 33, "40.0"};
  EXPECT_EQ(
      chat_trace_line(f, t),
      "[ChatTrace] model=m.gguf source=local-stream:18080 workload=coding ctx_mode=adaptive history_msgs=6 "
      "request_msgs=8 prompt_tokens=512 ledger_retained=500 ledger_cacheable=300 context_window=8192 "
      "desired_ctx=16384 backend_ctx=Some(8192) ttft_ms=250 turn_ttft_ms=240 pre_model_ms=40 total_ms=1000 "
      "recall_ms=2 context_probe_ms=9 output_tokens=33 speed_tps=40.0 engine_prompt_n=Some(17)");
  f.engine_prompt_n.reset();
  EXPECT_TRUE(chat_trace_line(f, t).ends_with(" engine_prompt_n=None"));
}

TEST(BuddyRecordTest, DayStreakMessagesAndMood) {
  constexpr int64_t kDay = 86'400;
  const int64_t day_100 = 100 * kDay + 5;
  struct Case {
    const char* name;
    std::string last_day;
    uint32_t streak;
    uint32_t messages_today;
    uint64_t xp;
    std::string mood;
    int64_t now;
    uint32_t want_streak;
    uint32_t want_messages_today;
    uint32_t want_level;
    std::string want_mood;
  };
  const Case cases[] = {
      {"first message ever", "", 0, 0, 0, "happy", day_100, 1, 1, 1, "happy"},
      {"same day", "day_100", 3, 4, 10, "calm", day_100 + 60, 3, 5, 1, "calm"},
      {"21st message of the day", "day_100", 3, 20, 10, "calm", day_100, 3, 21, 1, "happy"},
      {"51st message of the day", "day_100", 3, 50, 10, "happy", day_100, 3, 51, 1, "focused"},
      {"first message of the next day", "day_100", 3, 70, 10, "focused", day_100 + kDay, 4, 1, 1, "focused"},
      {"after days away the streak still grows", "day_90", 3, 7, 10, "calm", day_100, 4, 1, 1, "calm"},
      {"xp crosses a level", "day_100", 1, 1, 199, "calm", day_100, 1, 2, 3, "calm"},
      {"level stops at 100", "day_100", 1, 1, 50'000, "calm", day_100, 1, 2, 100, "calm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::CompanionState b;
    b.last_active_day = c.last_day;
    b.streak_days = c.streak;
    b.messages_today = c.messages_today;
    b.xp = c.xp;
    b.total_messages = 9;
    b.mood = c.mood;
    int awards = 0;
    update_buddy_record(b, c.now, [&awards](server::CompanionState&) { ++awards; });
    EXPECT_EQ(b.last_active_day, buddy_day(c.now));
    EXPECT_EQ(b.streak_days, c.want_streak);
    EXPECT_EQ(b.messages_today, c.want_messages_today);
    EXPECT_EQ(b.total_messages, 10u);
    EXPECT_EQ(b.xp, c.xp + 1);
    EXPECT_EQ(b.level, c.want_level);
    EXPECT_EQ(b.mood, c.want_mood);
    EXPECT_EQ(awards, c.last_day == buddy_day(c.now) ? 1 : 2);
  }
  EXPECT_EQ(buddy_day(0), "day_0");
  EXPECT_EQ(buddy_day(kDay - 1), "day_0");
  EXPECT_EQ(buddy_day(-1), "day_-1");
}

// Alternating user and assistant messages that say something a handoff keeps.
context::MessageList numbered_messages(size_t n) {
  context::MessageList out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(json{
        {"role", i % 2 ? "assistant" : "user"},
        {"content", fmt::format("Step {:0>3}: we decided to keep the parser in /work/app/src/parse_{}.cpp "
                                "and the user wants tests for every rule.",
                                i, i)}});
  return out;
}

TEST(TranscriptTest, KeepsTheNewest40AndCutsLongContents) {
  const json fifty = json::parse(transcript_messages_json(numbered_messages(50)));
  ASSERT_EQ(fifty.size(), 40u);
  EXPECT_EQ(fifty.front(), numbered_messages(50)[10]);
  EXPECT_EQ(fifty.back(), numbered_messages(50)[49]);
  EXPECT_EQ(json::parse(transcript_messages_json(numbered_messages(40))).size(), 40u);
  EXPECT_EQ(json::parse(transcript_messages_json(numbered_messages(41))).size(), 40u);

  context::MessageList long_ones = {json{{"role", "user"}, {"content", std::string(2000, 'x')}},
                                    json{{"role", "assistant"}, {"content", std::string(2001, 'y')}},
                                    json{{"role", "user"}, {"content", json::array({"not text"})}}};
  const json stored = json::parse(transcript_messages_json(long_ones));
  EXPECT_EQ(stored[0]["content"], std::string(2000, 'x'));
  EXPECT_EQ(stored[1]["content"], text::truncate_chars_marked(std::string(2001, 'y'), 2000));
  EXPECT_NE(stored[1]["content"], std::string(2001, 'y'));
  EXPECT_EQ(stored[2]["content"], json::array({"not text"}));
}

TEST(ContextSnapshotTest, NeedsEightMessagesAndA120CharacterSummary) {
  EXPECT_FALSE(context_snapshot_summary(numbered_messages(7)).has_value());
  const context::MessageList eight = numbered_messages(8);
  const auto summary = context_snapshot_summary(eight);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, context::compact_to_structured_handoff(eight, 10'000));

  const std::pair<size_t, std::optional<size_t>> cuts[] = {
      {0, std::nullopt}, {119, std::nullopt}, {120, 120}, {12'000, 12'000}, {12'001, 12'000}};
  for (const auto& [chars, kept] : cuts) {
    SCOPED_TRACE(chars);
    const std::string text_of(chars, 's');
    const auto stored = snapshot_summary_to_store(text_of);
    ASSERT_EQ(stored.has_value(), kept.has_value());
    if (!kept) continue;
    EXPECT_EQ(*stored, text::truncate_chars_marked(text_of, 12'000));
    EXPECT_TRUE(stored->starts_with(std::string(*kept, 's')));
    EXPECT_EQ(*stored == text_of, chars <= 12'000);
  }
}

class TurnSavingTest : public ::testing::Test {
 protected:
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  ManualClock clock;
  InflightTurnRegistry registry{clock};
  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
  ChatTurnStart turn;
  log::Capture capture;
  int64_t cid = 0;

  void SetUp() override {
    ASSERT_EQ(db::get_or_create_user_id(*state->database, "owner").value(), kOwnerAccountId);
    cid = db::insert_conversation_row(*state->database, nullptr, "chat").value();
    state->lanes->ports.main = 0;
    // No lane supervisor: no slot moves.
    set_chat_lane_slots(
        *state, std::make_shared<ChatLaneSlots>(nullptr, *state->http_client, &state->lanes->api_keys));
    session.sink = &sink;
    session.app = state.get();
    turn.clock = std::make_unique<TurnClock>(registry, clock, 60);
    turn.turn_start = turn.clock->start();
    turn.conversation_id = cid;
    turn.message_text = "What is two plus two?";
  }

  int64_t count(const std::string& sql) { return db::testing::query_int(*state->database, sql); }
  std::string text(const std::string& sql) { return db::testing::query_text(*state->database, sql); }
  TurnSaveInputs inputs(context::MessageList request) {
    TurnSaveInputs in;
    in.final_answer = "Four.";
    in.request_messages = std::move(request);
    in.model = "m.gguf";
    return in;
  }
};

TEST_F(TurnSavingTest, StoresTheAnswerTranscriptAndSnapshot) {
  server::AppEventReceiver own_view = state->app_events.subscribe();
  server::AppEventReceiver other_view = state->app_events.subscribe();
  session.origin = 3;
  context::MessageList request = numbered_messages(9);
  const auto saved = testing::run_awaitable(save_session_turn(session, turn, inputs(request)));
  ASSERT_TRUE(saved.has_value());
  // The other views of the conversation get the stored answer as a whole.
  auto mirrored = other_view.try_recv();
  ASSERT_EQ(mirrored.status, server::AppEventReceived::Status::event);
  EXPECT_EQ(mirrored.event["cid"], cid);
  EXPECT_EQ(mirrored.event["origin"], 3);
  EXPECT_EQ(mirrored.event["event"]["type"], "done");
  EXPECT_EQ(mirrored.event["event"]["content"], "Four.");
  // The user's words were not admitted before: they are stored ahead of the answer.
  EXPECT_EQ(
      text("SELECT group_concat(role || ':' || content, '|') FROM (SELECT * FROM messages ORDER BY id)"),
      "user:What is two plus two?|assistant:Four.");
  EXPECT_EQ(text("SELECT session_id FROM transcripts"), "chat_" + std::to_string(cid));
  EXPECT_EQ(count("SELECT json_array_length(messages_json) FROM transcripts"), 9);
  EXPECT_EQ(count("SELECT source_message_id FROM conversation_context_snapshots"), *saved);
  EXPECT_EQ(count("SELECT message_count FROM conversation_context_snapshots"), 9);
  EXPECT_EQ(text("SELECT model FROM conversation_context_snapshots"), "m.gguf");
  const auto buddy = state->companion.snapshot();
  EXPECT_EQ(buddy.total_messages, 1u);
  EXPECT_EQ(buddy.messages_today, 1u);
  EXPECT_EQ(buddy.last_active_day, buddy_day(unix_seconds(clock.system_now())));

  // A second turn updates the same transcript and snapshot rows; a short request leaves the
  // snapshot as it was.
  turn.message_text = "And three plus three?";
  TurnSaveInputs again = inputs(numbered_messages(7));
  again.final_answer = "Six.";
  again.model = "other.gguf";
  ASSERT_TRUE(testing::run_awaitable(save_session_turn(session, turn, std::move(again))).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 1);
  EXPECT_EQ(text("SELECT model FROM transcripts"), "other.gguf");
  EXPECT_EQ(count("SELECT json_array_length(messages_json) FROM transcripts"), 7);
  EXPECT_EQ(count("SELECT source_message_id FROM conversation_context_snapshots"), *saved);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(TurnSavingTest, AdmittedUserMessageIsNotStoredTwice) {
  db::append_chat_message_row(*state->database, cid, "user", "What is two plus two?", std::nullopt).value();
  TurnSaveInputs in = inputs(numbered_messages(2));
  in.attachments = R"({"web_sources":[],"web_images":[]})";
  ASSERT_TRUE(testing::run_awaitable(save_session_turn(session, turn, std::move(in))).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 1);
  EXPECT_EQ(text("SELECT attachments FROM messages WHERE role = 'assistant'"),
            R"({"web_sources":[],"web_images":[]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_context_snapshots"), 0);
}

TEST_F(TurnSavingTest, WithoutAConversationOnlyTheCompanionChanges) {
  turn.conversation_id = 0;
  EXPECT_FALSE(testing::run_awaitable(save_session_turn(session, turn, inputs(numbered_messages(9)))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);
  EXPECT_EQ(state->companion.snapshot().total_messages, 1u);
}

TEST_F(TurnSavingTest, UsageRowAndUsageEvent) {
  TurnAccountingFigures f;
  f.model = "openai/gpt-4o";
  f.prompt_tokens = 1000;
  TurnTimings t;
  t.output_tokens = 200;
  const double cost = turn_cost_usd(f.model, f.prompt_tokens, t.output_tokens);
  testing::run_awaitable(record_session_turn_usage(session, turn, f, t, cost));
  EXPECT_EQ(
      text("SELECT conversation_id || ',' || input_tokens || ',' || output_tokens || ',' || cached_tokens "
           "|| ',' || model FROM conversation_usage"),
      std::to_string(cid) + ",1000,200,0,openai/gpt-4o");
  EXPECT_EQ(text("SELECT printf('%.4f', cost_usd) FROM conversation_usage"), "0.0045");

  turn.conversation_id = 0;
  testing::run_awaitable(record_session_turn_usage(session, turn, f, t, cost));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_usage"), 1);

  // The usage event keeps its key order on the wire; a gone client is noticed.
  const ordered_json usage = build_usage_event(f, t, cost, *turn.clock);
  EXPECT_TRUE(testing::run_awaitable(send_usage_event(session, usage)));
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_TRUE(sink.texts[0].starts_with(R"({"type":"usage","tokens":200,"prompt_tokens":1000,)"));
  sink.gone = true;
  EXPECT_FALSE(testing::run_awaitable(send_usage_event(session, usage)));
  EXPECT_TRUE(session.client_gone->load());
}

TEST_F(TurnSavingTest, MeasuringPrintsBothLinesAndKeepsTheWindow) {
  TurnAccountingFigures f;
  f.model = "m.gguf";
  f.model_request_start = turn.turn_start + milliseconds(300);
  f.model_first_token_ms = 200;
  f.model_answered = true;
  f.turn_first_response_ms = 520;
  f.window.context_window = 4096;
  clock.advance(milliseconds(1500));
  const TurnTimings t = measure_session_turn(session, turn, f, "Four.");
  EXPECT_EQ(t.time_ms, 1200u);
  EXPECT_EQ(t.turn_ttft_ms, 500u);
  EXPECT_EQ(state->last_turn_context_window.load(), 4096u);
  EXPECT_TRUE(capture.contains("[ChatTrace] model=m.gguf "));
  EXPECT_TRUE(
      capture.contains("[TurnClock] turn=t0 transport=ws model=m.gguf attempt=1 elapsed_ms=1500 "
                       "answer_ms=520 "));
  EXPECT_EQ(find_turn_milestone(*turn.clock, "done"), 1500u);
}

}  // namespace
}  // namespace sivo::chat
