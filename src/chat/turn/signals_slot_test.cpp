// Message signals of a turn on a real io_context and database: the read gets the conversation's
// latest reply, the turn waits once and logs once, a missing, failing or abandoned read gives the
// empty record, and the tagger switch; and why a stream turn's message is read at all.
#include "chat/turn/signals_slot.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/decide/local_tagger.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "chat/turn/turn_services.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class SignalsSlotTest : public ::testing::Test {
 protected:
  testing::TurnDb t;
  ManualClock clock;
  ChatTurnState turns{clock};
  server::AppState state{[this] {
    server::AppStateInit init;
    init.database = t.db;
    return init;
  }()};
  asio::io_context io;

  // Starts a read and waits for it (twice) on the io_context; the log lines of the waits.
  std::pair<MessageSignals, std::vector<log::CapturedLine>> start_and_wait(int64_t conversation_id,
                                                                           bool end_first = false) {
    log::Capture capture;
    SignalsSlot slot = start_message_signals_read(state, turns, io.get_executor(), "what did you say?",
                                                  conversation_id, "sse", "none");
    if (end_first) end_signals_slot(slot);
    MessageSignals got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await await_message_signals(slot);
          MessageSignals again = co_await await_message_signals(slot);
          EXPECT_EQ(again.ran, got.ran);
        },
        asio::detached);
    io.run();
    io.restart();
    return {got, capture.lines()};
  }
};

TEST_F(SignalsSlotTest, ReadGetsThePreviousReplyAndTheTurnWaitsOnce) {
  const int64_t conv = t.conversation(t.owner);
  t.append(conv, "user", "hi");
  t.append(conv, "assistant", "Hello! How can I help?");
  t.append(conv, "user", "what did you say?");
  std::optional<MessageSignalsRequest> seen;
  turns.read_message_signals = [&](MessageSignalsRequest request) -> asio::awaitable<MessageSignals> {
    seen = request;
    clock.advance(milliseconds(40));
    MessageSignals s;
    s.ran = true;
    s.needs_current_facts = true;
    co_return s;
  };
  auto [signals, lines] = start_and_wait(conv);
  EXPECT_TRUE(signals.ran);
  EXPECT_TRUE(signals.needs_current_facts);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->previous_reply, "Hello! How can I help?");
  EXPECT_EQ(seen->message, "what did you say?");
  EXPECT_EQ(seen->abilities_sentence, "none");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind("[Signals] sse turn needed the read 40ms in; waited ", 0), 0u)
      << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with("ms for it (ran=true)")) << lines[0].text;
}

TEST_F(SignalsSlotTest, MissingOrFailingReadGivesTheEmptyRecord) {
  auto [without_reader, lines] = start_and_wait(0);
  EXPECT_FALSE(without_reader.ran);
  EXPECT_FALSE(without_reader.no_read_reason.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.ends_with("(ran=false)"));

  turns.read_message_signals = [](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
    throw std::runtime_error("decision lane down");
    co_return MessageSignals{};
  };
  auto [failed, failed_lines] = start_and_wait(0);
  EXPECT_FALSE(failed.ran);
  EXPECT_EQ(failed_lines.size(), 1u);
}

TEST_F(SignalsSlotTest, EndedSlotCancelsAReadThatWouldNeverFinish) {
  turns.read_message_signals = [](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    MessageSignals s;
    s.ran = true;
    co_return s;
  };
  auto [signals, lines] = start_and_wait(0, /*end_first=*/true);
  EXPECT_FALSE(signals.ran);
  // The cancel says so; the wait that follows logs its own line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "[Signals] sse turn read cancelled with its turn");
}

// A bounded wait: a read that finishes inside the limit gives its signals; one still running past
// it runs on while the turn takes the empty record (later waits give that record too), and the
// late take then gives the read's own record, once. A read the bounded wait took leaves nothing to
// take late.
TEST_F(SignalsSlotTest, ABoundedWaitTakesAFinishedReadAndLeavesOneStillRunningForTheLateTake) {
  struct Case {
    const char* label;
    std::chrono::milliseconds read_takes;
    std::chrono::milliseconds limit;
    bool ran_in_time;
  };
  // The read inside the limit finishes at once and its limit is long, so a loaded machine that
  // runs the timers late cannot see the limit pass before the read's end is delivered.
  const Case cases[] = {{"inside the limit", milliseconds(0), milliseconds(60000), true},
                        {"past the limit", milliseconds(300), milliseconds(50), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::chrono::milliseconds takes = c.read_takes;
    turns.read_message_signals = [takes](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
      asio::steady_timer wait(co_await asio::this_coro::executor, takes);
      co_await wait.async_wait(asio::use_awaitable);
      MessageSignals s;
      s.ran = true;
      co_return s;
    };
    log::Capture capture;
    SignalsSlot slot = start_message_signals_read(state, turns, io.get_executor(), "hi", 0, "ws", "none");
    MessageSignals got, again;
    bool pending = false;
    std::optional<MessageSignals> late, later;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await await_message_signals_within(slot, c.limit);
          again = co_await await_message_signals(slot);
          pending = late_message_signals_pending(slot);
          late = co_await await_late_message_signals(slot);
          later = co_await await_late_message_signals(slot);
        },
        asio::detached);
    io.run();
    io.restart();
    EXPECT_EQ(got.ran, c.ran_in_time);
    EXPECT_EQ(again.ran, c.ran_in_time);
    EXPECT_EQ(pending, !c.ran_in_time);
    EXPECT_EQ(late.has_value(), !c.ran_in_time);
    if (late) {
      EXPECT_TRUE(late->ran);
    }
    EXPECT_FALSE(later.has_value());
    const std::vector<log::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), c.ran_in_time ? 1u : 2u);
    EXPECT_EQ(lines[0].text.ends_with(", went on without it while it runs on)"), !c.ran_in_time) << lines[0].text;
    if (!c.ran_in_time) {
      EXPECT_NE(lines[1].text.find("took the read that ran beside its answer"), std::string::npos) << lines[1].text;
    }
  }
}

// A read that has finished is taken even when the turn waits for nothing.
TEST_F(SignalsSlotTest, AWaitOfNothingTakesAReadThatHasFinished) {
  turns.read_message_signals = [](MessageSignalsRequest) -> asio::awaitable<MessageSignals> {
    MessageSignals s;
    s.ran = true;
    co_return s;
  };
  SignalsSlot slot = start_message_signals_read(state, turns, io.get_executor(), "hi", 0, "ws", "none");
  io.run();  // the read finishes
  io.restart();
  MessageSignals got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await await_message_signals_within(slot, milliseconds(0)); },
      asio::detached);
  io.run();
  io.restart();
  EXPECT_TRUE(got.ran);
  EXPECT_FALSE(late_message_signals_pending(slot));
}

TEST(PrethinkWaitTest, TheSettingsBoundTheSocketTurnsWaits) {
  using Limit = std::chrono::milliseconds (*)(const Env&);
  struct Wait {
    const char* name;
    Limit limit;
    int64_t fallback;
  };
  const Wait waits[] = {{"SIVO_CHAT_PRETHINK_WAIT_MS", &prethink_wait_limit, 0},
                        {"SIVO_CHAT_INTENT_WAIT_MS", &intent_wait_limit, 2600},
                        {"SIVO_CHAT_READINGS_WAIT_MS", &readings_wait_limit, 45000}};
  struct Case {
    const char* value;
    int64_t ms;  // -1: the wait's own default
  };
  const Case cases[] = {{nullptr, -1}, {"0", 0}, {"250", 250}, {"999999", 120000}, {"fast", -1}};
  for (const Wait& w : waits)
    for (const Case& c : cases) {
      MapEnv env;
      if (c.value) env.set(w.name, c.value);
      EXPECT_EQ(w.limit(env).count(), c.ms < 0 ? w.fallback : c.ms) << w.name << "=" << (c.value ? c.value : "unset");
    }
}

TEST(PrethinkTaggerTest, OnlyExactWordsSwitchItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"1", true},   {"true", true}, {"on", true},
                        {"TRUE", false},  {" 1", false}, {"yes", false}, {"0", false}};
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_PRETHINK_TAGGER", c.value);
    EXPECT_EQ(is_prethink_tagger_enabled(env), c.on) << (c.value ? c.value : "unset");
  }
}

TEST(SseTurnReadReason, TheFirstReasonThatHoldsIsGivenAndNoneLeavesTheTurnUnread) {
  LocalTurnTags fired;
  fired.gating = {"make_image"};
  fired.advisory_class_a = {"personal", "time"};
  LocalTurnTags thought;
  thought.needs_thought = true;
  const LocalTurnTags quiet;
  const struct {
    const char* name;
    bool reaches;
    std::optional<LocalTurnTags> tags;
    std::string message;
    std::optional<std::string> reason;
  } cases[] = {
      {"the store reaches, before the tags", true, fired, "hello", "the store holds something this message reaches"},
      {"tags that fired", false, fired, "hello",
       R"(the tagger fired gating=["make_image"] class_a=["personal", "time"])"},
      {"the tagger asks for thought", false, thought, "hello", "the tagger says this turn needs thinking about"},
      {"a command after white space", false, quiet, "  /plan a trip", "the message names work to do"},
      {"a file path", false, std::nullopt, "what is in c:/notes/todo.txt", "the message names work to do"},
      {"nothing", false, quiet, "hello there", std::nullopt},
      {"nothing, and no tagger", false, std::nullopt, "hello there", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse_turn_read_reason(c.reaches, c.tags, c.message), c.reason);
  }
}

}  // namespace
}  // namespace sivo::chat
