#include "background/prethink_warmup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <thread>

#include "chat/decide/semantic_read.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "http/runtime.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// A read that takes `elapsed` on the manual clock and then answers or fails, one script entry per
// call; it keeps the messages it was sent.
struct ScriptedWarmupRead {
  struct Reply {
    std::chrono::milliseconds elapsed;
    bool answered;
  };
  ManualClock& clock;
  std::deque<Reply> script;
  std::vector<json> sent;

  WarmupRead read() {
    return [this](json messages) -> asio::awaitable<chat::SemanticReadOutcome> {
      sent.push_back(messages);
      const Reply reply = script.empty() ? Reply{0ms, false} : script.front();
      if (!script.empty()) script.pop_front();
      clock.advance(reply.elapsed);
      co_return chat::SemanticReadOutcome{reply.answered,
                                          reply.answered ? "{\"intent\":\"chat\"}" : "lane refused"};
    };
  }
};

TEST(PrethinkWarmup, MessagesAreTheFixedPreflightPair) {
  const json messages = semantic_preflight_warmup_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"].get<std::string>().size(), 266u);
  EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with(
      "You are Sivo' multilingual semantic preflight."));
  EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "Text: hello\nSurface: chat"}}));
  EXPECT_EQ(messages[1]["content"].get<std::string>().size(), 25u);
}

TEST(PrethinkWarmup, TheReadsTimePrimesTheBudgetAndAFailureLeavesIt) {
  struct Case {
    std::chrono::milliseconds elapsed;
    uint32_t budget_before;
    uint32_t budget_after;
  };
  const std::vector<Case> cases = {{600ms, 1500, 1500},  // twice 600 is below the floor
                                   {2000ms, 1500, 4000},
                                   {5000ms, 1500, 9000},   // the ceiling
                                   {1000ms, 4000, 3500}};  // (3 * 4000 + 2000) / 4
  for (const auto& c : cases) {
    ManualClock clock;
    ScriptedWarmupRead script{clock, {{c.elapsed, true}}, {}};
    std::atomic<uint32_t> budget{c.budget_before};
    const WarmupResult result =
        sivo::testing::run_awaitable(warm_prethink_budget(script.read(), clock, budget));
    EXPECT_TRUE(result.answered);
    EXPECT_EQ(result.elapsed_ms, c.elapsed.count());
    EXPECT_EQ(result.budget_ms, c.budget_after) << c.elapsed.count();
    EXPECT_EQ(budget.load(), c.budget_after) << c.elapsed.count();
    ASSERT_EQ(script.sent.size(), 1u);
    EXPECT_EQ(script.sent[0], semantic_preflight_warmup_messages());
  }
  ManualClock clock;
  ScriptedWarmupRead failing{clock, {{3000ms, false}}, {}};
  std::atomic<uint32_t> budget{2500};
  const WarmupResult failed =
      sivo::testing::run_awaitable(warm_prethink_budget(failing.read(), clock, budget));
  EXPECT_FALSE(failed.answered);
  EXPECT_EQ(failed.error, "lane refused");
  EXPECT_EQ(budget.load(), 2500u);
}

// Runs the retry task on a real runtime and moves the manual clock on while it sleeps.
class RetryTask : public ::testing::Test {
 protected:
  void run(ScriptedWarmupRead& script) {
    server::BackgroundTask task;
    task.name = "run_semantic_intent_warmup";
    task.body = [&script, this](std::shared_ptr<server::AppState>,
                                server::TaskScope& scope) -> asio::awaitable<void> {
      const WarmupRead read = script.read();
      auto run = run_semantic_intent_warmup(read, scope, budget);
      co_await std::move(run);
    };
    ASSERT_TRUE(state->tasks->start(**runtime, clock, state, std::move(task)));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const auto statuses = state->tasks->statuses();
      if (!statuses.empty() && statuses[0].state != server::TaskState::running) break;
      clock.advance(500ms);
      std::this_thread::sleep_for(3ms);
    }
  }
  server::TaskState task_state() { return state->tasks->statuses().at(0).state; }
  void TearDown() override { state->tasks->cancel_and_join(5s); }

  ManualClock clock;
  Result<std::unique_ptr<http::Runtime>> runtime = http::Runtime::create({});
  std::shared_ptr<server::AppState> state = server::build_app_state(server::AppStateInit{});
  std::atomic<uint32_t> budget{1500};
};

TEST_F(RetryTask, EndsAtTheFirstAnswerAndLogsEachDeferral) {
  log::Capture capture;
  ScriptedWarmupRead script{clock, {{0ms, false}, {0ms, false}, {2200ms, true}, {0ms, true}}, {}};
  run(script);
  EXPECT_EQ(task_state(), server::TaskState::finished);
  EXPECT_EQ(script.sent.size(), 3u);
  EXPECT_TRUE(
      capture.contains(log::Stream::err, "[Sivo] Semantic intent warmup attempt 1 deferred: lane refused"));
  EXPECT_TRUE(
      capture.contains(log::Stream::err, "[Sivo] Semantic intent warmup attempt 2 deferred: lane refused"));
  // The budget is twice the answered read's 2.2 s; the test's clock keeps moving while the task runs,
  // so a step of it may fall inside the read's measured time.
  EXPECT_GE(budget.load(), 4400u);
  EXPECT_TRUE(
      capture.contains(log::Stream::out, fmt::format("[Sivo] sivo-prethink lane warmed; pre-think budget "
                                                     "primed to {}ms",
                                                     budget.load())));
}

TEST_F(RetryTask, GivesUpAfterSevenAttempts) {
  log::Capture capture;
  ScriptedWarmupRead script{clock, {}, {}};
  run(script);
  EXPECT_EQ(task_state(), server::TaskState::finished);
  EXPECT_EQ(script.sent.size(), 7u);
  EXPECT_TRUE(
      capture.contains(log::Stream::err, "[Sivo] Semantic intent warmup attempt 6 deferred: lane refused"));
  EXPECT_FALSE(capture.contains("attempt 7 deferred"));
  EXPECT_TRUE(capture.contains(log::Stream::err, "[Sivo] Semantic intent warmup skipped: lane refused"));
  EXPECT_EQ(budget.load(), 1500u);
}

TEST_F(RetryTask, AStopEndsItWhileTheLaneNeverAnswers) {
  // A lane that takes the read and never replies: the read waits on a timer far beyond the test.
  std::atomic<int> reads{0};
  server::BackgroundTask task;
  task.name = "run_semantic_intent_warmup";
  task.body = [&reads, this](std::shared_ptr<server::AppState>, server::TaskScope& scope) -> asio::awaitable<void> {
    const WarmupRead hung = [&reads](json) -> asio::awaitable<chat::SemanticReadOutcome> {
      reads.fetch_add(1);
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return chat::SemanticReadOutcome{false, "cut off"};
    };
    auto run = run_semantic_intent_warmup(hung, scope, budget);
    co_await std::move(run);
  };
  ASSERT_TRUE(state->tasks->start(**runtime, clock, state, std::move(task)));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reads.load() == 0 && std::chrono::steady_clock::now() < until) {
    clock.advance(500ms);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_EQ(reads.load(), 1);
  EXPECT_EQ(state->tasks->cancel_and_join(5s), std::vector<std::string>{});
  EXPECT_EQ(task_state(), server::TaskState::cancelled);
  EXPECT_EQ(budget.load(), 1500u);
}

}  // namespace
}  // namespace sivo::background
