#include "operator/run/fan_out.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "operator/run/operator_services.h"
#include "operator/testing/slow_decision.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(WorkerSlots, ChatSlotsOnlineModelAndTheLanesSetting) {
  struct Case {
    uint32_t chat;
    bool online;
    std::optional<std::string> lanes;
    uint32_t slots;
  };
  for (const auto& c : std::vector<Case>{{1, false, std::nullopt, 1},
                                         {4, false, std::nullopt, 4},
                                         {1, true, std::nullopt, 3},
                                         {6, true, std::nullopt, 3},
                                         {1, true, "2", 2},
                                         {1, true, " 7 ", 3},
                                         {5, true, "7", 5},
                                         {1, true, "0", 3},
                                         {1, true, "many", 3},
                                         {4, false, "2", 2},
                                         {1, false, "3", 1}})
    EXPECT_EQ(operator_worker_slots_from(c.chat, c.online, c.lanes), c.slots)
        << c.chat << " " << c.online << " " << c.lanes.value_or("(none)");
}

TEST(FanOutWords, AWholeNameIsAMentionAPartOfAnotherIsNot) {
  struct Case {
    const char* text;
    const char* name;
    bool mentioned;
  };
  for (const auto& c : std::vector<Case>{{"edit app.js now", "app.js", true},
                                         {"app.js", "app.js", true},
                                         {"see webapp.js", "app.js", false},
                                         {"see beta.app.js", "app.js", false},
                                         {"see app.js-old", "app.js", false},
                                         {"webapp.js and then app.js.", "app.js", true},
                                         {"anything", "", false}})
    EXPECT_EQ(mentions_as_word(c.text, c.name), c.mentioned) << c.text << " / " << c.name;
}

json child(std::string id, std::string task, json deliverables, json writes) {
  json c = {{"id", std::move(id)}, {"task", std::move(task)}};
  if (!deliverables.is_null()) c["deliverables"] = std::move(deliverables);
  if (!writes.is_null()) c["writes"] = std::move(writes);
  return c;
}

std::string refused(const std::string& why) { return "[FanOut] refused (" + why + ") - running as one job"; }

TEST(FanOutDecision, EveryUnsafeSplitStaysOneJob) {
  const json page = child("ui", "build the page", {"index.html"}, true);
  struct Case {
    const char* name;
    std::string answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"model says no", json{{"parallel", false}, {"reason", "too small"}}.dump(),
       refused("model says one job: too small")},
      {"one child", json{{"parallel", true}, {"reason", ""}, {"children", {page}}}.dump(),
       refused("1 child/children is not a fan-out (a single child is pure overhead)")},
      {"three children",
       json{{"parallel", true},
            {"children",
             {page, child("b", "write the docs", {"b.md"}, true), child("c", "write tests", {"c.py"}, true)}}}
           .dump(),
       refused("3 children exceeds the 2 allowed")},
      {"ids differ only in case",
       json{{"parallel", true},
            {"children", {child("A", "make one", {"a.txt"}, true), child("a", "make two", {"b.txt"}, true)}}}
           .dump(),
       refused("duplicate child id a")},
      {"short task",
       json{{"parallel", true}, {"children", {page, child("x", " go ", {"x.txt"}, true)}}}.dump(),
       refused("child x has an empty or unusably short task")},
      {"blank deliverable",
       json{{"parallel", true}, {"children", {page, child("x", "make x", {" './' "}, true)}}}.dump(),
       refused("child x lists an empty deliverable path")},
      {"reader with files",
       json{{"parallel", true}, {"children", {page, child("r", "measure it", {"r.txt"}, false)}}}.dump(),
       refused("child r says it writes nothing yet names 1 deliverable(s)")},
      {"writer without files",
       json{{"parallel", true}, {"children", {page, child("w", "make things", json::array(), true)}}}.dump(),
       refused("child w says it writes but names no deliverable, so nothing can be checked")},
      {"same file in two spellings",
       json{{"parallel", true},
            {"children",
             {child("a", "make the app", {"src\\App.js"}, true),
              child("b", "make more", {"./src/app.js"}, true)}}}
           .dump(),
       refused("children a and b both target src/app.js/src/app.js - not disjoint")},
      {"a file and its folder path",
       json{{"parallel", true},
            {"children",
             {child("a", "make it", {"app.js"}, true), child("b", "make more", {"src/app.js"}, true)}}}
           .dump(),
       refused("children a and b both target app.js/src/app.js - not disjoint")},
      {"one child styles the other's output",
       json{{"parallel", true},
            {"children", {child("style", "then style the output of index.html", {"style.css"}, true), page}}}
           .dump(),
       refused("child style names index.html, which child ui produces - that is a sequence, not a fan-out")},
      {"prose around the JSON", "Sure: " + json{{"parallel", false}}.dump(),
       "[FanOut] unparsed answer (Sure: {\"parallel\":false}) - running as one job"},
      {"parallel without children", json{{"parallel", true}}.dump(),
       "[FanOut] unparsed answer ({\"parallel\":true}) - running as one job"},
      {"writes as text",
       json{{"parallel", true}, {"children", {page, child("b", "make b", {"b.txt"}, "yes")}}}.dump(), ""},
  };
  for (const auto& c : cases) {
    const auto decision = read_fan_out_decision(c.answer);
    ASSERT_TRUE(std::holds_alternative<std::string>(decision)) << c.name;
    if (c.line.empty())
      EXPECT_TRUE(std::get<std::string>(decision).starts_with("[FanOut] unparsed answer")) << c.name;
    else
      EXPECT_EQ(std::get<std::string>(decision), c.line) << c.name;
  }
}

TEST(FanOutDecision, IndependentPiecesAreAccepted) {
  // A name that only contains the other's file is no mention; a reader's missing "writes" reads
  // as false, a single deliverable text as a list of one.
  const json answer = {{"parallel", true},
                       {"reason", " two pages "},
                       {"children",
                        {child(" ui ", " build the page ", "index.html", json()),
                         child("probe", "measure how fast myindex.html5 loads", json::array(), json())}}};
  const auto decision = read_fan_out_decision(answer.dump());
  ASSERT_TRUE((std::holds_alternative<std::vector<FanOutChild>>(decision)))
      << std::get<std::string>(decision);
  const auto& children = std::get<std::vector<FanOutChild>>(decision);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].id, "ui");
  EXPECT_EQ(children[0].task, "build the page");
  EXPECT_EQ(children[0].deliverables, std::vector<std::string>{"index.html"});
  EXPECT_TRUE(children[0].writes) << "a child that names a deliverable writes";
  EXPECT_FALSE(children[1].writes);
  EXPECT_TRUE(children[1].deliverables.empty());
}

TEST(FanOutDecision, TheQuestionAsksForAtMostTwoChildren) {
  const json schema = fan_out_schema();
  EXPECT_EQ(schema["properties"]["children"]["maxItems"], 2);
  EXPECT_EQ(schema["required"], json({"parallel", "children", "reason"}));
  EXPECT_FALSE(schema["additionalProperties"].get<bool>());
  const json messages = fan_out_messages("make two pages");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0]["content"].get<std::string>().find("false is the safe answer and costs nothing."),
            std::string::npos);
  EXPECT_EQ(messages[1]["content"],
            "The goal is:\nmake two pages\n\nAt most 2 children. Should this be worked on in parallel?");
}

constexpr const char* kTwoPages =
    R"({"parallel":true,"reason":"two pages","children":[)"
    R"({"id":"a","task":"build the about page","deliverables":["about.html"],"writes":true},)"
    R"({"id":"b","task":"build the contact page","deliverables":["contact.html"],"writes":true}]})";

class FanOutStage : public ::testing::Test {
 protected:
};

// The question's window holds whatever the lane does: a lane that would answer only after an hour
// is cancelled when the window ends (the io context runs dry only once its wait has ended), and the
// run stays one job with the line naming the window; an answer inside the window is read and split.
TEST_F(FanOutStage, TheWholeLaneCallIsBoundedByTheWindow) {
  for (const auto& c : operator_::testing::kWindowCases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const MapEnv env{{"SIVO_FAN_OUT_WINDOW_MS", "150"}};
    OperatorServices services;
    operator_::testing::SlowDecision lane{c.answers_after, kTwoPages};
    lane.install(services, env);
    const std::vector<FanOutChild> children =
        sivo::testing::run_awaitable(decide_fan_out(services, "make two pages", 9));
    EXPECT_EQ(lane.seen.time_limit_secs, 1u) << "the lane's own limit is the window in whole seconds";
    EXPECT_EQ(lane.seen.max_tokens, 400u);
    EXPECT_EQ(lane.seen.port, 9);
    EXPECT_EQ(lane.cancelled, c.timed_out);
    EXPECT_EQ(capture.contains("[FanOut] timed out after 150ms - running as one job"), c.timed_out);
    EXPECT_EQ(children.size(), c.timed_out ? 0u : 2u);
    EXPECT_EQ(capture.contains("[FanOut] splitting into 2 children: a[about.html] | b[contact.html]"),
              !c.timed_out);
  }
}

// The lane's own failures are one job each, asked once: its own time-out is told as the window's,
// any other error by its text.
TEST_F(FanOutStage, ALaneFailureIsOneJob) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    const char* line;
  };
  const Case cases[] = {
      {"lane error", fail("connection refused"),
       "[FanOut] lane failed (connection refused) - running as one job"},
      {"lane time-out", fail("the decision timed out"),
       "[FanOut] timed out after 20000ms - running as one job"},
      {"prose", Result<std::string>("Sure! " + std::string(kTwoPages)), "[FanOut] unparsed answer (Sure! "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const MapEnv env;
    OperatorServices services;
    services.env = &env;
    int asked = 0;
    testing::script_decisions(services).ask =
        [&](LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
      ++asked;
      EXPECT_EQ(ask.time_limit_secs, 20u);
      co_return c.answer;
    };
    const std::vector<FanOutChild> children =
        sivo::testing::run_awaitable(decide_fan_out(services, "make two pages", 9));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(children.empty());
    EXPECT_TRUE(capture.contains(c.line));
  }
}

TEST(FanOut, TheWindowIsASetting) {
  EXPECT_EQ(fan_out_window(MapEnv{}), std::chrono::milliseconds(20000));
  EXPECT_EQ(fan_out_window(MapEnv{{"SIVO_FAN_OUT_WINDOW_MS", "2500"}}), std::chrono::milliseconds(2500));
  EXPECT_EQ(fan_out_window(MapEnv{{"SIVO_FAN_OUT_WINDOW_MS", "5"}}), std::chrono::milliseconds(100));
  EXPECT_EQ(fan_out_window(MapEnv{{"SIVO_FAN_OUT_WINDOW_MS", "9999999"}}), std::chrono::milliseconds(600000));
  EXPECT_EQ(fan_out_window(MapEnv{{"SIVO_FAN_OUT_WINDOW_MS", "soon"}}), std::chrono::milliseconds(20000));
}

}  // namespace
}  // namespace sivo::operator_
