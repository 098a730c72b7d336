// Decision calls against stand-in lanes: the request body, the time limits, the lane choice with
// its sibling, the holds after a refused connection, the failure texts; and the web-search judge's
// reading of answers.
#include "chat/decide/decision_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/local/testing/local_fixtures.h"
#include "chat/decide/web_search_judge.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

using namespace testing;

using Lane = FixedLane;

// Decision lanes whose fixed ports (the main lane 18080, the decision lane 18082, the operator lane
// 18081) lead to the given stand-in ports.
struct Lanes {
  HttpClient http;
  MapEnv env;
  lanes::PortHolds holds;
  std::atomic<bool> up{false};
  std::map<uint16_t, uint16_t> routes;
  lanes::LaneApiKeys keys;
  DecisionLanes lanes() {
    DecisionLanes l{.reach = LocalReach{.http = http,
                                        .base_url =
                                            [this](uint16_t port) {
                                              auto it = routes.find(port);
                                              return loopback_url(it == routes.end() ? port : it->second);
                                            },
                                        .api_keys = &keys}};
    l.env = &env;
    l.holds = &holds;
    l.decisions_share_chat_lane = true;
    l.main_lane_port = 18080;
    l.operator_lane_port = 18080;
    l.lane_up = &up;
    return l;
  }
};

DecisionRequest simple_request(uint16_t port) {
  return {.messages = json::array({{{"role", "user"}, {"content", "pick one"}}}),
          .schema = {{"type", "object"}},
          .max_tokens = 40,
          .port = port};
}

TEST(DecisionTimeout, ReadsTheVariableAndTheCallersLimit) {
  const std::pair<const char*, uint64_t> cases[] = {{" 20 ", 20}, {"0", 6}, {"word", 6}, {"", 6}, {"7s", 6}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(decision_timeout_secs(MapEnv{{"SIVO_DECISION_TIMEOUT_SECS", value}}), expected) << value;
  }
  EXPECT_EQ(decision_timeout_secs(MapEnv{}), 6u);
  EXPECT_EQ(decision_request_limit_secs(10, MapEnv{}), 10u);
  EXPECT_EQ(decision_request_limit_secs(3, MapEnv{}), 6u);
  EXPECT_EQ(decision_request_limit_secs(std::nullopt, MapEnv{{"SIVO_DECISION_TIMEOUT_SECS", "9"}}), 9u);
}

// A decision call's limit grows with its output budget, one second per 12 tokens up to 26, plus 4;
// the default limit stays the floor.
TEST(DecisionTimeout, ADecisionCallsLimitFollowsItsOutputBudget) {
  struct Case {
    uint32_t max_tokens;
    uint64_t call_limit;
    uint64_t with_default;  // under SIVO_DECISION_TIMEOUT_SECS unset (6)
  };
  const Case cases[] = {{0, 4, 6}, {1, 5, 6}, {12, 5, 6}, {13, 6, 6}, {64, 10, 10},
                        {90, 12, 12}, {220, 23, 23}, {400, 30, 30}, {100000, 30, 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(decision_call_limit_secs(c.max_tokens), c.call_limit) << c.max_tokens;
    EXPECT_EQ(decision_request_limit_secs(decision_call_limit_secs(c.max_tokens), MapEnv{}), c.with_default)
        << c.max_tokens;
  }
  EXPECT_EQ(decision_request_limit_secs(decision_call_limit_secs(64), MapEnv{{"SIVO_DECISION_TIMEOUT_SECS", "15"}}),
            15u);
}

TEST(PostDecisionRequest, SendsAStrictSchemaRequestWithoutThinking) {
  Lane lane{.body = openai_reply("  {\"pick\":\"a\"}  ")};
  Lanes l;
  l.routes[18080] = lane.server.port();
  DecisionRequest request = simple_request(18080);
  request.schema = {{"type", "object"}, {"required", json::array({"pick"})}};
  auto answer = run_awaitable(post_decision_request(l.lanes(), request, 3));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "{\"pick\":\"a\"}");
  const json sent = lane.request();
  EXPECT_EQ(lane.server.requests().at(0).target, "/v1/chat/completions");
  EXPECT_EQ(sent["model"], "local");
  EXPECT_EQ(sent["max_tokens"], 40);
  EXPECT_EQ(sent["temperature"], 0.0);
  EXPECT_EQ(sent["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  EXPECT_EQ(sent["response_format"],
            (json{{"type", "json_schema"},
                  {"json_schema", {{"name", "decision"}, {"strict", true}, {"schema", request.schema}}}}));
  EXPECT_EQ(sent["id_slot"], 3);
  EXPECT_EQ(sent["messages"], request.messages);
  EXPECT_EQ(lane.server.requests().at(0).header("authorization"), "");

  // A lane we launched is asked with its key.
  l.keys.set(18080, "decision-key");
  (void)run_awaitable(post_decision_request(l.lanes(), request, std::nullopt));
  EXPECT_EQ(lane.server.requests().at(1).header("authorization"), "Bearer decision-key");
}

TEST(PostDecisionRequest, FailureTexts) {
  const ReplyFailureCase cases[] = {
      {"blank content", 200, openai_reply("   "), "main lane returned an empty decision"},
      {"content not text", 200, openai_reply(json{{"a", 1}}), "main lane returned an empty decision"},
      {"status", 503, "{}", "main lane 18080 returned 503 Service Unavailable"},
      {"not json", 200, "nope", "main lane decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane{.status = c.status, .body = c.body};
    Lanes l;
    l.routes[18080] = lane.server.port();
    auto answer = run_awaitable(post_decision_request(l.lanes(), simple_request(18080), std::nullopt));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message.starts_with(c.expected_prefix)) << answer.error().message;
    EXPECT_FALSE(lane.request().contains("id_slot"));
  }
}

TEST(PostDecisionRequest, ARefusedLaneIsHeldAndThenSkippedWithoutAConnection) {
  Lanes l;
  l.routes[18080] = dead_port();
  l.routes[18083] = dead_port();
  auto first = run_awaitable(post_decision_request(l.lanes(), simple_request(18080), std::nullopt));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message.starts_with("main lane 18080: ")) << first.error().message;
  const auto now = l.http.clock().steady_now();
  EXPECT_TRUE(l.holds.lane_port_on_hold(18080, now));
  EXPECT_FALSE(l.holds.lane_port_on_hold(18080, now + std::chrono::seconds(6)));

  auto second = run_awaitable(post_decision_request(l.lanes(), simple_request(18080), std::nullopt));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "main lane 18080: lane 18080 on hold after a refused connection");

  // Any other lane is held for ten minutes.
  (void)run_awaitable(post_decision_request(l.lanes(), simple_request(18083), std::nullopt));
  EXPECT_TRUE(l.holds.lane_port_on_hold(18083, now + std::chrono::seconds(599)));
}

TEST(PostDecisionRequest, LanesWithoutHoldsAskEachTimeAndHoldNothing) {
  Lanes l;
  l.routes[18080] = dead_port();
  DecisionLanes lanes = l.lanes();
  lanes.holds = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = run_awaitable(post_decision_request(lanes, simple_request(18080), std::nullopt));
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().message.find("main lane 18080: "), std::string::npos);
    EXPECT_EQ(answer.error().message.find("on hold"), std::string::npos) << answer.error().message;
  }
  EXPECT_FALSE(l.holds.lane_port_on_hold(18080, l.http.clock().steady_now()));
}

TEST(AskDecisionLanes, ASingleSlotChatLaneWithoutSiblingSendsNothing) {
  Lane lane{.body = openai_reply("{}")};
  Lanes l;
  l.routes[18080] = lane.server.port();
  DecisionLanes lanes = l.lanes();
  lanes.decisions_share_chat_lane = false;
  auto answer = run_awaitable(ask_decision_lanes(lanes, simple_request(18080)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "chat lane has a single slot; asking the sibling instead of evicting its KV");
  EXPECT_EQ(lane.server.request_count(), 0u);
}

TEST(AskDecisionLanes, TheChatLaneAnswersInItsDecisionSlot) {
  Lane lane{.body = openai_reply("{\"ok\":true}")};
  Lanes l;
  l.routes[18080] = lane.server.port();
  for (int32_t slot : {-1, 2}) {
    DecisionLanes lanes = l.lanes();
    lanes.decision_slot = slot;
    auto answer = run_awaitable(ask_decision_lanes(lanes, simple_request(18080)));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
  }
  EXPECT_FALSE(lane.request(0).contains("id_slot"));
  EXPECT_EQ(lane.request(1)["id_slot"], 2);
}

TEST(AskDecisionLanes, AFailedChatLaneHandsTheRequestToTheOperatorLane) {
  Lane main{.status = 503, .body = "{}"};
  Lane sibling{.body = openai_reply("{\"ok\":true}")};
  Lanes l;
  l.routes[18080] = main.server.port();
  l.routes[18081] = sibling.server.port();
  DecisionLanes lanes = l.lanes();
  lanes.operator_lane_port = 18081;
  lanes.decision_slot = 1;
  log::Capture capture;
  auto answer = run_awaitable(ask_decision_lanes(lanes, simple_request(18080)));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "{\"ok\":true}");
  EXPECT_TRUE(
      capture.contains("[Decision] main lane 18080 could not answer (main lane 18080 returned 503 Service "
                       "Unavailable) - asking "
                       "lane 18081"));
  // The sibling is asked without a slot.
  EXPECT_FALSE(sibling.request().contains("id_slot"));
}

TEST(AskDecisionLanes, ADecisionLaneThatStoppedAnsweringIsMarkedDown) {
  Lane main{.status = 503, .body = "{}"};
  Lanes l;
  l.env.set("SIVO_DECISION_LANE", "1");
  l.up = true;
  l.routes[18080] = main.server.port();
  l.routes[18082] = dead_port();
  log::Capture capture;
  auto answer = run_awaitable(ask_decision_lanes(l.lanes(), simple_request(18080)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().message.starts_with(
      "main lane 18080 returned 503 Service Unavailable; lane 18082 also failed: main lane 18082: "))
      << answer.error().message;
  EXPECT_FALSE(l.up.load());
  EXPECT_TRUE(capture.contains("[DecisionLane] lane 18082 stopped answering (main lane 18082: "));
  EXPECT_TRUE(capture.contains(") - decisions go to the chat lane until it is back"));
}

TEST(SelectDecisionLanePort, PrefersTheUpDecisionLaneThenTheOperatorLane) {
  Lanes l;
  l.env.set("SIVO_DECISION_LANE", "yes");
  DecisionLanes lanes = l.lanes();
  lanes.operator_lane_port = 18081;
  l.up = true;
  EXPECT_EQ(select_decision_lane_port(lanes, 18080).port, kDecisionLanePort);
  // Asked from the decision lane itself: the operator lane.
  EXPECT_EQ(select_decision_lane_port(lanes, kDecisionLanePort).port, 18081);
  // With the decision lane down the operator lane is the sibling, never of itself.
  l.up = false;
  EXPECT_EQ(select_decision_lane_port(lanes, 18080).port, 18081);
  EXPECT_FALSE(select_decision_lane_port(lanes, 18081).usable);
  // Without the switch the decision lane is never chosen.
  l.up = true;
  l.env.set("SIVO_DECISION_LANE", "0");
  EXPECT_EQ(select_decision_lane_port(lanes, 18080).port, 18081);
  l.env.set("SIVO_DECISION_LANE", "on");
  // A held decision lane is passed over while the hold lasts, and stays marked up.
  l.holds.hold_lane_port(kDecisionLanePort, std::chrono::seconds(600), l.http.clock().steady_now());
  const SiblingLane sibling = select_decision_lane_port(lanes, 18080);
  EXPECT_TRUE(sibling.usable);
  EXPECT_EQ(sibling.port, 18081);
  EXPECT_TRUE(l.up.load());
}

TEST(DecisionLanesForState, ReadTheLanePortsAndTheSlotPlan) {
  server::AppStateInit init;
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 18081});
  server::AppState state(std::move(init));
  const DecisionLanes without_plan = DecisionLanes::for_state(state, nullptr);
  EXPECT_FALSE(without_plan.decisions_share_chat_lane);
  EXPECT_EQ(without_plan.decision_slot, -1);
  EXPECT_EQ(without_plan.main_lane_port, 18080);
  EXPECT_EQ(without_plan.operator_lane_port, 18081);

  lanes::ChatSlotPlan plan;
  plan.plan({.chat_slots = "3", .chat_port = 18080, .operator_port = 18080});
  const DecisionLanes with_plan = DecisionLanes::for_state(state, &plan);
  EXPECT_TRUE(with_plan.decisions_share_chat_lane);
  EXPECT_EQ(with_plan.decision_slot, 2);

  lanes::ChatSlotPlan single;
  single.plan({.chat_slots = "1", .chat_port = 18080, .operator_port = 18080});
  EXPECT_FALSE(DecisionLanes::for_state(state, &single).decisions_share_chat_lane);
}

TEST(WebSearchJudge, ReadsTheVerdictFromTheTwoFlags) {
  struct Case {
    const char* answer;
    WebNeed expected;
  };
  const Case cases[] = {
      {R"({"answer_from_memory":"4","can_state_it":true,"could_have_changed":false})", WebNeed::no_search},
      {R"({"answer_from_memory":"x","can_state_it":true,"could_have_changed":true})", WebNeed::search},
      {R"({"answer_from_memory":"x","can_state_it":false,"could_have_changed":false})", WebNeed::search},
      {R"({"can_state_it":false})", WebNeed::undecided},
      {R"({"can_state_it":"true","could_have_changed":false})", WebNeed::undecided},
      {"```json\n{\"can_state_it\":true,\"could_have_changed\":false}\n```", WebNeed::undecided},
      {"not json", WebNeed::undecided},
  };
  for (const auto& c : cases) EXPECT_EQ(read_web_need(c.answer), c.expected) << c.answer;
}

TEST(WebSearchJudge, AsksTheLaneAndLogsAnAnswerItCouldNotState) {
  const std::string own = "  I do not know who won " + std::string(200, 'x');
  Lane lane{
      .body = openai_reply(
          json{{"answer_from_memory", own}, {"can_state_it", false}, {"could_have_changed", true}}.dump())};
  Lanes l;
  l.routes[18080] = lane.server.port();
  log::Capture capture;
  const WebNeed need = run_awaitable(judge_web_search_need(l.lanes(), "Who won?", "the date", 18080));
  EXPECT_EQ(need, WebNeed::search);
  const std::string shown = std::string(text::trim(own)).substr(0, 120);
  EXPECT_TRUE(
      capture.contains("[Route] he could not state it himself (\"" + shown + "\") - going to the web"));
  const json sent = lane.request();
  EXPECT_EQ(sent["max_tokens"], 180);
  EXPECT_EQ(sent["response_format"]["json_schema"]["schema"], web_need_schema());
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with(
      "Someone is about to be answered. Decide whether answering well needs a WEB SEARCH first."));
  EXPECT_EQ(sent["messages"][1]["content"], "You already have: the date\n\nThe user asks: Who won?");
}

TEST(WebSearchJudge, AFailedCallIsUndecided) {
  Lanes l;
  l.routes[18080] = dead_port();
  EXPECT_EQ(run_awaitable(judge_web_search_need(l.lanes(), "q", "a", 18080)), WebNeed::undecided);
}

}  // namespace
}  // namespace sivo::chat
