// The desktop-route and one-look reads against a stand-in lane that answers, fails or hangs on
// demand: how their answers are read, the route read's retry within the budget, their log lines,
// and the verdict caches, kept apart per node and per account.
#include "chat/decide/desktop_route.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace sivo::operator_;

constexpr int64_t kOwner = 1;
constexpr int64_t kGuest = 2;

// One scripted attempt: the answer text, a lane error, or a hang longer than any budget here.
struct RouteStep {
  enum Kind { answer, error, hang } kind = answer;
  std::string text;
};

struct RouteLaneStandIn {
  std::deque<RouteStep> steps;
  std::vector<json> asked;  // the messages of each attempt
  std::vector<uint32_t> max_tokens;
  json schema = desktop_route_schema();

  DesktopRouteAsk ask() {
    return [this](json asked_schema, json messages, uint32_t tokens,
                  uint16_t) -> asio::awaitable<Result<std::string>> {
      EXPECT_EQ(asked_schema, schema);
      asked.push_back(messages);
      max_tokens.push_back(tokens);
      RouteStep step = steps.empty() ? RouteStep{RouteStep::error, "no script"} : steps.front();
      if (!steps.empty()) steps.pop_front();
      if (step.kind == RouteStep::hang) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (step.kind == RouteStep::answer) co_return step.text;
      co_return fail(step.text);
    };
  }
};

std::optional<bool> read_route(RouteLaneStandIn& lane, DesktopRouteCaches& caches, const std::string& request,
                               std::chrono::milliseconds budget = 1500ms, int64_t account = kOwner) {
  return sivo::testing::run_awaitable(
      classify_desktop_route(lane.ask(), request, budget, 18080, caches, account));
}

TEST(DesktopRouteRead, AnswersAreReadAndCached) {
  DesktopRouteCaches caches;
  struct Case {
    std::string request;
    std::string answer;
    std::optional<bool> verdict;
    bool told_something;  // the answer cache says "answer" afterwards
    bool unparsed_line;
  };
  const std::vector<Case> cases = {
      {"open the calculator and add 2 and 3", R"({"drive_the_computer":true,"deliverable":"action"})", true,
       false, false},
      {"what windows are open right now", R"(Sure: {"drive_the_computer":true,"deliverable":"answer"} done)",
       true, true, false},
      {"write a poem about rain", R"({"drive_the_computer":false,"deliverable":"answer"})", false, true,
       false},
      {"show me my settings window", R"({"drive_the_computer":"true","deliverable":"answer"})", std::nullopt,
       true, true},
      {"check the display settings", R"({"drive_the_computer":true,"deliverable":"Answer"})", true, false,
       false},
      {"tell me something odd", "no braces at all", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    RouteLaneStandIn lane;
    lane.steps.push_back({RouteStep::answer, c.answer});
    log::Capture capture;
    EXPECT_EQ(read_route(lane, caches, c.request), c.verdict) << c.request;
    EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, c.request), c.verdict) << c.request;
    EXPECT_EQ(cached_desktop_route_decision(caches, kOwner, c.request), c.told_something) << c.request;
    EXPECT_EQ(capture.contains("[DesktopRoute] unparsed answer: "), c.unparsed_line) << c.request;
    EXPECT_TRUE(capture.contains("[DesktopRoute] decided=")) << c.request;
    ASSERT_EQ(lane.asked.size(), 1u);
    EXPECT_EQ(lane.asked[0][1]["content"], "The task is:\n" + c.request);
    EXPECT_EQ(lane.max_tokens[0], 60u);
  }
  EXPECT_FALSE(cached_desktop_route_decision(caches, kOwner, "a request never read"));
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, "a request never read"), std::nullopt);
}

// Each node keeps its own verdicts: a read on one node's caches leaves nothing in another's.
TEST(DesktopRouteRead, EachNodeKeepsItsOwnVerdicts) {
  auto first = server::testing::make_state(nullptr);
  auto second = server::testing::make_state(nullptr, 18001);
  RouteLaneStandIn lane;
  lane.steps.push_back({RouteStep::answer, R"({"drive_the_computer":true,"deliverable":"answer"})"});
  const std::string request = "which windows are open on my screen";
  EXPECT_EQ(read_route(lane, desktop_route_caches(*first), request), true);
  EXPECT_EQ(lookup_desktop_route_decision(desktop_route_caches(*first), kOwner, request), true);
  EXPECT_TRUE(cached_desktop_route_decision(desktop_route_caches(*first), kOwner, request));
  EXPECT_EQ(lookup_desktop_route_decision(desktop_route_caches(*second), kOwner, request), std::nullopt);
  EXPECT_FALSE(cached_desktop_route_decision(desktop_route_caches(*second), kOwner, request));
}

TEST(DesktopRouteRead, EmptyRequestsAskNothingAndFailuresRetryWithinTheBudget) {
  DesktopRouteCaches caches;
  {
    RouteLaneStandIn lane;
    log::Capture capture;
    EXPECT_EQ(read_route(lane, caches, "  \n "), std::nullopt);
    EXPECT_TRUE(lane.asked.empty());
    EXPECT_TRUE(capture.lines().empty());
  }
  {  // A refused first attempt is tried again with what is left.
    RouteLaneStandIn lane;
    lane.steps = {{RouteStep::error, "connection refused"},
                  {RouteStep::answer, R"({"drive_the_computer":false,"deliverable":"action"})"}};
    log::Capture capture;
    EXPECT_EQ(read_route(lane, caches, "rename the files in my downloads folder"), false);
    EXPECT_EQ(lane.asked.size(), 2u);
    EXPECT_TRUE(capture.contains("[DesktopRoute] first read failed (connection refused) - "));
  }
  {  // Two lane errors: undecided, nothing cached.
    RouteLaneStandIn lane;
    lane.steps = {{RouteStep::error, "refused"}, {RouteStep::error, "refused again"}};
    log::Capture capture;
    EXPECT_EQ(read_route(lane, caches, "a task whose lane is down"), std::nullopt);
    EXPECT_TRUE(
        capture.contains("[DesktopRoute] lane failed twice (refused again) - falling back to word lists"));
    EXPECT_FALSE(capture.contains("decided="));
    EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, "a task whose lane is down"), std::nullopt);
  }
  {  // A first attempt that hangs uses the whole budget: no second attempt.
    RouteLaneStandIn lane;
    lane.steps = {{RouteStep::hang, ""}};
    log::Capture capture;
    EXPECT_EQ(read_route(lane, caches, "a task on a hung lane", 50ms), std::nullopt);
    EXPECT_EQ(lane.asked.size(), 1u);
    EXPECT_TRUE(capture.contains("[DesktopRoute] first read timed out after 50ms"));
    EXPECT_TRUE(capture.contains(
        "[DesktopRoute] no budget left after the first attempt - falling back to word lists"));
  }
}

TEST(DesktopRouteCache, KeysAfterTheHeadingAndEmptiesWhenFull) {
  DesktopRouteCaches caches;
  const std::string head(400, 'k');
  EXPECT_EQ(route_cache_key("## Operator request\n  " + head + " tail one"), head);
  EXPECT_EQ(route_cache_key("  plain task  "), "plain task");
  // Two requests that differ only after character 400 share an entry.
  store_desktop_route_decision(caches, kOwner, head + " first", true);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, head + " second"), true);

  // A full cache is emptied before the next store: 512 new keys after the entry above push it out
  // (the 512th finds the cache full), the newest stays; 512 more push out every one of those.
  for (int i = 0; i < 512; ++i)
    store_desktop_route_decision(caches, kOwner, "cache filler " + std::to_string(i), false);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, head), std::nullopt);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, "cache filler 511"), false);
  EXPECT_EQ(caches.drive.size(), 1u);
  for (int i = 0; i < 512; ++i)
    store_desktop_route_decision(caches, kOwner, "second filler " + std::to_string(i), true);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, "cache filler 511"), std::nullopt);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, "second filler 511"), true);
}

// One account's verdicts are never another's: a read for the owner leaves the guest's lookups
// empty, and the guest's own read of the same words stands beside the owner's.
TEST(DesktopRouteRead, EachAccountKeepsItsOwnVerdicts) {
  DesktopRouteCaches caches;
  const std::string request = "which windows are open on my screen";
  RouteLaneStandIn lane;
  lane.steps = {{RouteStep::answer, R"({"drive_the_computer":true,"deliverable":"answer"})"},
                {RouteStep::answer, R"({"drive_the_computer":false,"deliverable":"action"})"}};
  EXPECT_EQ(read_route(lane, caches, request), true);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kGuest, request), std::nullopt);
  EXPECT_FALSE(cached_desktop_route_decision(caches, kGuest, request));
  EXPECT_EQ(read_route(lane, caches, request, 1500ms, kGuest), false);
  EXPECT_EQ(lookup_desktop_route_decision(caches, kOwner, request), true);
  EXPECT_TRUE(cached_desktop_route_decision(caches, kOwner, request));
  EXPECT_EQ(lookup_desktop_route_decision(caches, kGuest, request), false);
  EXPECT_FALSE(cached_desktop_route_decision(caches, kGuest, request));
}

// The run's own verdict wins; without one the account's cached verdict for the request (after its
// heading) answers; with neither the question stays undecided.
TEST(DesktopRouteCache, TheDriveDecisionIsTheRunsOwnVerdictElseTheAccountsCachedOne) {
  DesktopRouteCaches caches;
  const std::string request = "which windows are open on my screen";
  store_desktop_route_decision(caches, kOwner, request, true);
  const struct {
    int64_t account;
    const char* request;
    std::optional<bool> run_verdict;
    int expected;
  } cases[] = {
      {kOwner, "which windows are open on my screen", std::nullopt, 1},
      {kOwner, "## Operator request\n which windows are open on my screen ", std::nullopt, 1},
      {kOwner, "which windows are open on my screen", false, 0},
      {kGuest, "which windows are open on my screen", std::nullopt, 2},
      {kGuest, "which windows are open on my screen", true, 1},
      {kOwner, "write a poem", std::nullopt, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cached_drive_computer_decision(caches, c.account, c.request, c.run_verdict), c.expected)
        << c.account << " " << c.request;
}

// What a chat turn's routing reads: the drive verdict a read of the same message left for the
// account, unless the one-look read found that a single look at the screen tells it.
TEST(DesktopRouteCache, RoutingReadsTheVerdictAReadLeftForTheAccount) {
  DesktopRouteCaches caches;
  const std::string request = "close the settings window";
  EXPECT_FALSE(desktop_route_needs_driving(caches, kOwner, request)) << "nothing read yet";
  RouteLaneStandIn lane;
  lane.steps = {{RouteStep::answer, R"({"drive_the_computer":true,"deliverable":"action"})"}};
  ASSERT_EQ(read_route(lane, caches, request), true);
  EXPECT_TRUE(desktop_route_needs_driving(caches, kOwner, request));
  EXPECT_TRUE(desktop_route_needs_driving(caches, kOwner, "## Operator request\n" + request));
  EXPECT_FALSE(desktop_route_needs_driving(caches, kGuest, request)) << "another account's verdict";
  caches.one_look.store(kOwner, request, false);
  EXPECT_TRUE(desktop_route_needs_driving(caches, kOwner, request)) << "one look is not enough";
  caches.one_look.store(kOwner, request, true);
  EXPECT_FALSE(desktop_route_needs_driving(caches, kOwner, request)) << "one look tells it";
  store_desktop_route_decision(caches, kOwner, "write a poem", false);
  EXPECT_FALSE(desktop_route_needs_driving(caches, kOwner, "write a poem"));
}

std::optional<bool> read_one_look(RouteLaneStandIn& lane, DesktopRouteCaches& caches,
                                  const std::string& request,
                                  std::chrono::milliseconds limit = kOneLookLimit) {
  lane.schema = one_look_schema();
  return sivo::testing::run_awaitable(classify_one_look(lane.ask(), request, 18080, caches, kOwner, limit));
}

TEST(OneLookRead, TheWholeAnswerIsReadAndADecidedVerdictIsCachedUnderTheTrimmedRequest) {
  DesktopRouteCaches caches;
  EXPECT_EQ(lookup_one_look_verdict(caches, kOwner, "what does the clock show"), 2);
  struct Case {
    std::string request;
    std::string answer;
    std::optional<bool> verdict;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"what does the clock in the corner show\n\n", R"({"one_look_is_enough":true})", true,
       "[OneLook] one_look_is_enough=true for task: what does the clock in the corner show"},
      {"open the calculator and tell me 7 times 6", R"({"one_look_is_enough":false})", false,
       "[OneLook] one_look_is_enough=false for task: open the calculator"},
      // Only the whole text is read: an object followed by anything else is not an answer.
      {"which window has the focus", R"({"one_look_is_enough":true} because it shows)", std::nullopt,
       "[OneLook] unparsed answer: {\"one_look_is_enough\":true} because it shows"},
      {"is my mail client open", R"({"one_look_is_enough":"true"})", std::nullopt,
       "[OneLook] unparsed answer: "},
  };
  for (const Case& c : cases) {
    RouteLaneStandIn lane;
    lane.steps.push_back({RouteStep::answer, c.answer});
    log::Capture capture;
    EXPECT_EQ(read_one_look(lane, caches, c.request), c.verdict) << c.request;
    EXPECT_TRUE(capture.contains(c.line)) << c.request;
    ASSERT_EQ(lane.asked.size(), 1u);
    EXPECT_EQ(lane.max_tokens[0], 30u);
    const int expected = c.verdict ? (*c.verdict ? 1 : 0) : 2;
    EXPECT_EQ(lookup_one_look_verdict(caches, kOwner, c.request), expected) << c.request;
    EXPECT_EQ(lookup_one_look_verdict(caches, kGuest, c.request), 2) << c.request;
  }
  // The lookup trims as the store does; any other difference is another entry.
  EXPECT_EQ(lookup_one_look_verdict(caches, kOwner, "  what does the clock in the corner show"), 1);
  EXPECT_EQ(lookup_one_look_verdict(caches, kOwner, "what does the clock in the corner say"), 2);
}

TEST(OneLookRead, BlankRequestsFailuresAndHangsAreUndecidedWithOneAttempt) {
  DesktopRouteCaches caches;
  {
    RouteLaneStandIn lane;
    log::Capture capture;
    EXPECT_EQ(read_one_look(lane, caches, " \n\t"), std::nullopt);
    EXPECT_TRUE(lane.asked.empty());
    EXPECT_TRUE(capture.lines().empty());
  }
  {  // No retry after a lane error.
    RouteLaneStandIn lane;
    lane.steps = {{RouteStep::error, "connection refused"},
                  {RouteStep::answer, R"({"one_look_is_enough":true})"}};
    log::Capture capture;
    EXPECT_EQ(read_one_look(lane, caches, "what is on my screen"), std::nullopt);
    EXPECT_EQ(lane.asked.size(), 1u);
    EXPECT_TRUE(capture.contains("[OneLook] lane failed (connection refused) - no shortcut will be taken"));
  }
  {
    RouteLaneStandIn lane;
    lane.steps = {{RouteStep::hang, ""}};
    log::Capture capture;
    EXPECT_EQ(read_one_look(lane, caches, "what is on my screen", 50ms), std::nullopt);
    EXPECT_TRUE(capture.contains("[OneLook] timed out - no shortcut will be taken"));
  }
  EXPECT_EQ(lookup_one_look_verdict(caches, kOwner, "what is on my screen"), 2);
}

}  // namespace
}  // namespace sivo::chat
