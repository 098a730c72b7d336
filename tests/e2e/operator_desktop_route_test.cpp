// The operator entry's desktop-route read through the built binary, with the scripted OpenAI-wire
// lane as the run's model and decision lane: a request is classified once (one route question and,
// for a yes that wants to be told something, one one-look question reach the lane), the same
// request again is answered from the node's cache without a question, another account's run of the
// same words asks for its own verdict, and a question the lane never answers is cut at the entry's
// window (set short here) while the run goes on to its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kLaneModel = "scripted-operator.gguf";
// What the system messages of the two questions hold.
constexpr const char* kRouteQuestion = "REQUIRES DRIVING THAT COMPUTER LIKE A PERSON";
constexpr const char* kOneLookQuestion = "is the answer already there to be seen";
constexpr const char* kTask = "look at my screen and tell me which windows are open";

// The decision requests the lane was sent whose system message holds `marker`.
size_t questions_holding(const Lane& lane, const std::string& marker) {
  size_t n = 0;
  for (const json& body : lane.side_requests()) {
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) continue;
    const json& first = body["messages"][0];
    if (first.value("role", "") == "system" && first.value("content", "").find(marker) != std::string::npos)
      ++n;
  }
  return n;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool ended(const json& status) {
  const std::string s = status.is_object() ? status.value("status", "") : "";
  return !s.empty() && s != "running" && s != "started" && s != "queued";
}

// A node whose model and decision lane is the scripted one, the owner and a second account signed
// in, the operator's model switched to the lane's.
struct RouteNode {
  TempDir work;
  fs::path root = fs::canonical(work.path());
  fs::path data = root / "data";
  fs::path project = root / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  explicit RouteNode(const std::map<std::string, std::string>& extra = {})
      : lane(kLaneModel, {},
             {{"drive_the_computer", true},
              {"deliverable", "answer"},
              {"one_look_is_enough", false},
              {"makes", "words"},
              {"changes_files", false}}) {
    fs::create_directories(data / "models");
    std::ofstream(data / "models" / kLaneModel) << "GGUF";
    fs::create_directories(project);
    auto env = operator_node_env(data, port, lane.port());
    // The chat lane is elsewhere, so the run's questions go to the scripted lane itself.
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    for (const auto& [name, value] : extra) env[name] = value;
    node = std::make_unique<NodeProcess>(env, root);
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
    const auto chosen = OperatorNode{port}.call(
        "POST", "/api/models/switch", tokens.owner,
        json{{"model_name", kLaneModel}, {"role", "operator"}, {"load", false}}.dump());
    EXPECT_EQ(chosen.second.value("switched", false), true) << chosen.second;
  }
  json owner_run(const std::string& session) {
    return run_operator_task(port, tokens.owner, kTask, kLaneModel, session, project);
  }
  // The guest's operator run of the task over its chat socket, until the turn's closing event.
  json guest_run() { return chat_turn(tokens.guest, std::string("/operator ") + kTask); }
  // One chat turn of the account over its chat socket, until the turn's closing event.
  json chat_turn(const std::string& token, const std::string& text) {
    const OperatorNode api{port};
    const auto made = api.call("POST", "/api/conversations", token, json{{"title", "look"}}.dump());
    const int64_t conversation = made.second.value("id", int64_t{0});
    EXPECT_GT(conversation, 0) << made.second;
    auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
    EXPECT_EQ(opened.status, 101) << opened.error;
    if (!opened.client) return nullptr;
    EXPECT_TRUE(
        opened.client->send_json(json{{"text", text}, {"cid", conversation}, {"client_message_id", "m-1"}}));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<json> event = opened.client->read_json(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (event->value("type", "") == "done") return *event;
    }
    return nullptr;
  }
};

TEST(OperatorDesktopRoute, ARequestIsClassifiedOnceThenServedFromTheCacheAndAnotherAccountAsksForItsOwn) {
  RouteNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  ASSERT_FALSE(n.tokens.guest.empty()) << n.node->output();

  const json first = n.owner_run("look1");
  ASSERT_TRUE(ended(first)) << first << n.node->output();
  // One route question; its yes for a request that wants to be told something brings one one-look
  // question, and both verdicts are logged as read.
  EXPECT_EQ(questions_holding(n.lane, kRouteQuestion), 1u) << n.node->output();
  EXPECT_EQ(questions_holding(n.lane, kOneLookQuestion), 1u) << n.node->output();
  EXPECT_EQ(count_of(n.node->output(), "[DesktopRoute] decided=Some(true)"), 1u) << n.node->output();
  EXPECT_NE(n.node->output().find("[OneLook] one_look_is_enough=false for task: " + std::string(kTask)),
            std::string::npos)
      << n.node->output();

  // The same words again: the node's cache answers, the lane is asked nothing more.
  const json again = n.owner_run("look2");
  ASSERT_TRUE(ended(again)) << again << n.node->output();
  EXPECT_EQ(questions_holding(n.lane, kRouteQuestion), 1u) << n.node->output();
  EXPECT_EQ(questions_holding(n.lane, kOneLookQuestion), 1u) << n.node->output();
  EXPECT_NE(n.node->output().find("[DesktopRoute] cached=Some(true) for task: " + std::string(kTask)),
            std::string::npos)
      << n.node->output();

  // Another account's run of the same words does not see the owner's verdict: the lane is asked
  // for the guest's own (by its run, or by its chat turn's read in the background before it).
  n.lane.set_decision_value("drive_the_computer", false);
  const json theirs = n.guest_run();
  ASSERT_TRUE(theirs.is_object()) << n.node->output();
  EXPECT_GE(questions_holding(n.lane, kRouteQuestion), 2u) << n.node->output();
  EXPECT_EQ(count_of(n.node->output(), "ms for task: " + std::string(kTask) + "\n"), 2u) << n.node->output();
  EXPECT_NE(n.node->output().find("[DesktopRoute] decided=Some(false)"), std::string::npos) << n.node->output();
  // A no asks no one-look question.
  EXPECT_EQ(questions_holding(n.lane, kOneLookQuestion), 1u) << n.node->output();
}

// The verdict an operator run left in the node's caches routes a later chat turn of the same words:
// a request that needs the computer driven goes to the operator, whatever else the turn reads as.
TEST(OperatorDesktopRoute, AChatTurnOfARequestTheRunFoundNeedsDrivingGoesToTheOperator) {
  RouteNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const json run = n.owner_run("look1");
  ASSERT_TRUE(ended(run)) << run << n.node->output();
  constexpr const char* kRouteLine = "[Route] this needs the computer driven, not described - dispatching to Operator";
  EXPECT_EQ(count_of(n.node->output(), kRouteLine), 0u) << "the run itself is no chat turn";

  const json turn = n.chat_turn(n.tokens.owner, kTask);
  ASSERT_TRUE(turn.is_object()) << n.node->output();
  EXPECT_EQ(count_of(n.node->output(), kRouteLine), 1u) << n.node->output();
  EXPECT_NE(n.node->output().find("[Route] operator route: needs_operator=true"), std::string::npos)
      << n.node->output();
}

TEST(OperatorDesktopRoute, AQuestionTheLaneNeverAnswersIsCutAtTheWindowAndTheRunGoesOn) {
  RouteNode n(std::map<std::string, std::string>{{"SIVO_DESKTOP_ROUTE_WINDOW_MS", "400"}});
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  // The route question is held (for up to a minute) before its answer would be sent.
  n.lane.answer_prompts_containing(kRouteQuestion, {R"({"drive_the_computer":true,"deliverable":"answer"})"});
  n.lane.hold_request_containing(kRouteQuestion);
  const auto started = std::chrono::steady_clock::now();
  const json status = n.owner_run("hung");
  ASSERT_TRUE(ended(status)) << status << n.node->output();
  EXPECT_TRUE(n.lane.wait_held(1s)) << "the route question reached the lane";
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[DesktopRoute] first read timed out after 400ms"), std::string::npos) << out;
  EXPECT_NE(out.find("[DesktopRoute] no budget left after the first attempt - falling back to word lists"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[DesktopRoute] decided="), std::string::npos) << out;
  EXPECT_EQ(n.lane.completions_containing(kRouteQuestion).size(), 1u) << "one attempt, no retry";
  // Undecided: no one-look question, and the run went on to its own end well before the lane's
  // minute-long hold would have let the question go.
  EXPECT_EQ(questions_holding(n.lane, kOneLookQuestion), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << out;
}

}  // namespace
}  // namespace sivo::e2e
