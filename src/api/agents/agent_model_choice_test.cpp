#include "api/agents/agent_model_choice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat/local/testing/local_fixtures.h"
#include "core/log.h"
#include "lanes/lane_api_keys.h"

namespace sivo::api::agents_routes {
namespace {

TEST(AgentModelChoice, SpecsAreRemoteOnlyWithAProviderOtherThanALocalEngine) {
  struct Case {
    const char* spec;
    bool remote;
  };
  const Case cases[] = {{"openrouter/gpt-x", true}, {"ollama/qwen", false}, {"llama-server/m.gguf", false},
                        {"Ollama/qwen", true},      {"/m1", false},         {"plain.gguf", false},
                        {" standin / m1 ", true},   {"vllm/x", false},      {"sglang/x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_remote_model_spec(c.spec), c.remote) << c.spec;
}

TEST(AgentModelChoice, TheConfiguredOrderStandsUnlessAMechanicalJobCanGoLocal) {
  const auto remote_first = agent_model_candidates(std::nullopt, "", "standin/m1");
  ASSERT_EQ(remote_first.size(), 2u);
  EXPECT_FALSE(remote_first[0].local);
  EXPECT_EQ(weight_without_reading(remote_first, std::nullopt, true, false, "convert 3 km to miles"),
            std::nullopt);
  EXPECT_EQ(weight_without_reading(remote_first, std::nullopt, true, true, "x"), JobWeight::heavy);
  EXPECT_EQ(weight_without_reading(remote_first, std::nullopt, false, false, "x"), JobWeight::unknown);
  EXPECT_EQ(weight_without_reading(remote_first, std::string("Local"), true, false, "x"), JobWeight::unknown);
  EXPECT_EQ(weight_without_reading(agent_model_candidates(std::nullopt, "a.gguf", "b.gguf"), std::nullopt,
                                   true, false, "x"),
            JobWeight::unknown)
      << "only local models: nothing to weigh";

  const ModelChoice light = pick_agent_model(remote_first, JobWeight::light, std::nullopt);
  EXPECT_EQ(light.name, "");
  EXPECT_EQ(light.reason, "this job is mechanical, so the free model on this device does it");
  const ModelChoice heavy = pick_agent_model(remote_first, JobWeight::heavy, std::nullopt);
  EXPECT_EQ(heavy.name, "standin/m1");
  const auto requested = agent_model_candidates(std::string("B.gguf"), "", "standin/m1");
  EXPECT_EQ(pick_agent_model(requested, JobWeight::light, std::string("b.GGUF")).reason,
            "it was picked for this job");
  EXPECT_EQ(agent_model_candidates(std::string("local"), "", "local").size(), 1u);
}

TEST(AgentModelChoice, AProviderOutOfCreditIsLeftOutUnlessItWasPicked) {
  std::vector<std::string> broke = {"broke"};
  const ProviderOutOfCredit out_of_credit = [&broke](std::string_view p) {
    return std::ranges::find(broke, std::string(p)) != broke.end();
  };
  std::vector<ModelCandidate> candidates =
      agent_model_candidates(std::nullopt, "broke/m1", "paid/m2", out_of_credit);
  EXPECT_TRUE(candidates[0].out_of_credit);
  EXPECT_FALSE(candidates[1].out_of_credit);
  const ModelChoice heavy = pick_agent_model(candidates, JobWeight::heavy, std::nullopt);
  EXPECT_EQ(heavy.name, "paid/m2") << "the next candidate in order takes the job";
  candidates[1].out_of_credit = true;
  EXPECT_EQ(pick_agent_model(candidates, JobWeight::heavy, std::nullopt).name, "")
      << "every provider out of credit: the model on this device";
  const ModelChoice picked = pick_agent_model(candidates, JobWeight::heavy, std::string("broke/m1"));
  EXPECT_EQ(picked.name, "broke/m1");
  EXPECT_EQ(picked.score, 1000.0) << "a picked model is kept whatever its credit";
}

// Weighing only counts from the first model that can take the job: a remote model out of credit
// ahead of the device's own leaves nothing to choose between.
TEST(AgentModelChoice, AModelOutOfCreditDoesNotStartAWeighing) {
  const ProviderOutOfCredit out_of_credit = [](std::string_view p) { return p == "broke"; };
  const struct {
    const char* online_model;
    const char* model;
    std::optional<JobWeight> weight;
  } cases[] = {
      {"broke/m1", "", JobWeight::unknown},
      {"broke/m1", "plain.gguf", JobWeight::unknown},
      {"broke/m1", "paid/m2", std::nullopt},
      {"paid/m2", "broke/m1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto candidates = agent_model_candidates(std::nullopt, c.online_model, c.model, out_of_credit);
    EXPECT_EQ(weight_without_reading(candidates, std::nullopt, true, false, "convert 3 km to miles"),
              c.weight)
        << c.online_model << " then " << c.model;
  }
}

TEST(AgentModelChoice, TheWeighingReplyIsReadFromItsBraces) {
  EXPECT_EQ(weight_from_reply("sure {\"needs_careful_thought\": false} ok"), JobWeight::light);
  EXPECT_EQ(weight_from_reply("{\"needs_careful_thought\": true}"), JobWeight::heavy);
  EXPECT_EQ(weight_from_reply("{\"needs_careful_thought\": \"no\"}"), JobWeight::unknown);
  EXPECT_EQ(weight_from_reply("no json"), JobWeight::unknown);
}

// The weighing read on a stand-in lane: the reply's flag, a failed lane and one that answers only
// after the limit, each with its own line; the job the lane reads is the task's first 600
// characters.
TEST(AgentModelChoice, AWeighingAsksTheLaneOnceWithinItsLimit) {
  using chat::testing::openai_reply;
  const struct {
    const char* name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    JobWeight weight;
    std::string line;
  } cases[] = {
      {"mechanical", 200, openai_reply("{\"needs_careful_thought\": false}"), {}, JobWeight::light,
       "[AgentModel] weighed this job as Light in "},
      {"careful", 200, openai_reply("{\"needs_careful_thought\": true}"), {}, JobWeight::heavy,
       "[AgentModel] weighed this job as Heavy in "},
      {"failed", 503, "{}", {}, JobWeight::unknown, "[AgentModel] the lane could not weigh this job: "},
      {"late", 200, openai_reply("{\"needs_careful_thought\": false}"), std::chrono::milliseconds(1500),
       JobWeight::unknown, "[AgentModel] weighing this job ran past 300ms - treating it as unjudged"},
  };
  for (const auto& c : cases) {
    sivo::testing::StubHttpServer lane{[&c](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
      if (c.delay.count() > 0) std::this_thread::sleep_for(c.delay);
      conn.send_response(c.status, "application/json", c.body);
    }};
    HttpClient http;
    lanes::LaneApiKeys keys;
    chat::DecisionLanes lanes{.reach = chat::LocalReach{.http = http, .api_keys = &keys}};
    lanes.decisions_share_chat_lane = true;
    lanes.main_lane_port = lane.port();
    lanes.operator_lane_port = lane.port();
    log::Capture capture;
    const JobWeight weight = sivo::testing::run_awaitable(weigh_agent_job(
        lanes, lane.port(), std::string(700, 'x'), std::chrono::milliseconds(300), SystemClock::instance()));
    EXPECT_EQ(weight, c.weight) << c.name;
    EXPECT_TRUE(capture.contains(c.line)) << c.name;
    ASSERT_GE(lane.request_count(), 1u) << c.name;
    const auto sent = nlohmann::json::parse(lane.requests().at(0).body);
    EXPECT_EQ(sent["max_tokens"], 24) << c.name;
    EXPECT_EQ(sent["messages"][1]["content"], "The job is:\n" + std::string(600, 'x')) << c.name;
  }
}

}  // namespace
}  // namespace sivo::api::agents_routes
