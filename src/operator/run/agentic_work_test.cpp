// The agentic-work read against a stand-in lane that answers, fails or hangs on demand: which
// answers count, what the lane is sent, the log line of each outcome, and the window that cuts a
// read the lane never answers.
#include "operator/run/agentic_work.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::operator_ {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

struct AgenticLaneStep {
  enum Kind { answer, error, hang } kind = answer;
  std::string text;
};

// A lane that takes one step per call and records what it was sent.
struct AgenticLaneStandIn {
  AgenticLaneStep step;
  std::vector<json> messages;
  std::vector<json> schemas;
  std::vector<uint32_t> max_tokens;

  AgenticWorkAsk ask() {
    return [this](json sent, json schema, uint32_t tokens) -> asio::awaitable<Result<std::string>> {
      messages.push_back(std::move(sent));
      schemas.push_back(std::move(schema));
      max_tokens.push_back(tokens);
      if (step.kind == AgenticLaneStep::hang) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (step.kind == AgenticLaneStep::error) co_return fail(step.text);
      co_return step.text;
    };
  }
};

AgenticWork classify_with(AgenticLaneStandIn& lane, const std::string& request,
                          std::chrono::milliseconds window = 2s) {
  return sivo::testing::run_awaitable(classify_agentic_work(lane.ask(), request, window));
}

TEST(AgenticWorkRead, OnlyABooleanAnswerDecidesAndEachOtherOutcomeIsLoggedAsNoAnswer) {
  const std::string request = "check the git status and the calendar events for today";
  struct Case {
    const char* name;
    AgenticLaneStep step;
    AgenticWork expected;
    const char* line;  // the line logged, or "" when none is
  };
  const std::vector<Case> cases = {
      {"yes",
       {AgenticLaneStep::answer, R"({"agentic_work":true})"},
       AgenticWork::work,
       "[AgenticWork] true for: check the git status and the calendar events for today"},
      {"no",
       {AgenticLaneStep::answer, R"({"agentic_work":false})"},
       AgenticWork::question,
       "[AgenticWork] false for: check the git status"},
      {"a text yes is no boolean",
       {AgenticLaneStep::answer, R"({"agentic_work":"yes"})"},
       AgenticWork::no_answer,
       ""},
      {"no member", {AgenticLaneStep::answer, R"({"work":true})"}, AgenticWork::no_answer, ""},
      {"not an object", {AgenticLaneStep::answer, "[true]"}, AgenticWork::no_answer, ""},
      {"prose",
       {AgenticLaneStep::answer, "Yes, this is work."},
       AgenticWork::no_answer,
       "[AgenticWork] lane response unparseable \u2192 word-list agentic detection decides instead: "},
      {"lane error",
       {AgenticLaneStep::error, "connection refused"},
       AgenticWork::no_answer,
       "[AgenticWork] lane error \u2192 word-list agentic detection decides instead: connection refused"},
  };
  for (const Case& c : cases) {
    AgenticLaneStandIn lane{.step = c.step};
    log::Capture capture;
    EXPECT_EQ(classify_with(lane, request), c.expected) << c.name;
    if (*c.line) {
      EXPECT_TRUE(capture.contains(c.line)) << c.name;
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    }
    // No decision line for an answer that decided nothing.
    if (c.expected == AgenticWork::no_answer) {
      EXPECT_FALSE(capture.contains("[AgenticWork] true for")) << c.name;
      EXPECT_FALSE(capture.contains("[AgenticWork] false for")) << c.name;
    }
    ASSERT_EQ(lane.messages.size(), 1u) << c.name;
  }
}

TEST(AgenticWorkRead, TheLaneIsAskedOneStrictQuestionAboutTheRunsTrimmedRequest) {
  AgenticLaneStandIn lane{.step = {AgenticLaneStep::answer, R"({"agentic_work":true})"}};
  std::string core;
  while (core.size() < 5000) core += "check the git status and the calendar events; ";
  core.resize(5000);
  log::Capture capture;
  EXPECT_EQ(classify_with(lane, "  " + core + "  "), AgenticWork::work);
  ASSERT_EQ(lane.messages.size(), 1u);
  const json& sent = lane.messages[0];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_NE(sent[0]["content"].get<std::string>().find("DOING WORK on the machine"), std::string::npos);
  EXPECT_EQ(sent[1]["role"], "user");
  // The first 1,200 characters of the trimmed request; the log shows its first 70.
  EXPECT_EQ(sent[1]["content"], "Their message:\n" + core.substr(0, 1200));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, "[AgenticWork] true for: " + core.substr(0, 70));
  EXPECT_EQ(lane.max_tokens[0], 30u);
  const json& schema = lane.schemas[0];
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], json::array({"agentic_work"}));
  EXPECT_EQ(schema["properties"]["agentic_work"]["type"], "boolean");
}

TEST(AgenticWorkRead, AnEmptyRequestAsksNothingAndAHungLaneIsCutAtTheWindow) {
  {
    AgenticLaneStandIn lane;
    log::Capture capture;
    EXPECT_EQ(classify_with(lane, "   \n"), AgenticWork::no_answer);
    EXPECT_TRUE(lane.messages.empty());
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    AgenticLaneStandIn lane{.step = {AgenticLaneStep::hang, R"({"agentic_work":true})"}};
    log::Capture capture;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(classify_with(lane, "check the git status and the calendar", 60ms), AgenticWork::no_answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(capture.contains(
        "[AgenticWork] lane timed out (1s) \u2192 word-list agentic detection decides instead"));
    EXPECT_FALSE(capture.contains("[AgenticWork] true for"));
  }
  {
    // No lane: a lane error, and the run goes on.
    log::Capture capture;
    EXPECT_EQ(sivo::testing::run_awaitable(classify_agentic_work(AgenticWorkAsk{}, "check git and mail", 1s)),
              AgenticWork::no_answer);
    EXPECT_TRUE(capture.contains("[AgenticWork] lane error"));
  }
}

TEST(AgenticWorkRead, TheWindowIsASettingWithTheDefaultOfTwentySeconds) {
  EXPECT_EQ(agentic_work_window(MapEnv({})), 20000ms);
  EXPECT_EQ(agentic_work_window(MapEnv({{"SIVO_AGENTIC_WORK_WINDOW_MS", "400"}})), 400ms);
  EXPECT_EQ(agentic_work_window(MapEnv({{"SIVO_AGENTIC_WORK_WINDOW_MS", "nope"}})), 20000ms);
}

}  // namespace
}  // namespace sivo::operator_
