// The model's plan: when a request asks for one, what the call carries, and its three endings.
#include "operator/pipeline_steps/plan_phase.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "operator/pipeline_steps/prompt_blocks.h"

namespace sivo::operator_::pipeline_steps {
namespace {

using nlohmann::json;
using sivo::testing::run_awaitable;

struct OneReply : ResearchPorts {
  Result<json> reply = json::object();
  std::vector<json> bodies;
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    bodies.push_back(std::move(body));
    co_return reply;
  }
  boost::asio::awaitable<std::string> run_tool(std::string, json) override { co_return "no tools here"; }
};

json openai_reply(const json& content) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

TEST(PlanPhase, OnlyARequestThatAsksForAPlanIsPlannedByTheModel) {
  const struct {
    const char* request;
    bool asks;
  } cases[] = {
      {"Make a plan first, then fix calc.py so the tests pass", true},
      {"tests fail; give me a step-by-step plan and fix it", true},
      {"Plan the fix before you touch calc.py", true},
      {"tests/test_calc.py fails; fix calc.py", false},
      {"add a planet sprite to the game", false},
      {"update the floor plan svg in docs/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_asks_for_plan(c.request), c.asks) << c.request;
}

TEST(PlanPhase, TheCallCarriesTheTaskFindingsAndPlanInstructionAndTheReplyIsThePlan) {
  OneReply model;
  model.reply = openai_reply("1. Read calc.py\n2. Make add add\n3. Run pytest");
  ManualClock clock;
  uint32_t iterations = 4;
  const PlanOutcome planned = run_awaitable(run_plan_phase({.request = "make a plan first; fix calc.py",
                                                            .model = "m",
                                                            .findings = "add returns a - b",
                                                            .context_notes = std::string("PROJECT NOTES"),
                                                            .run_start = clock.steady_now(),
                                                            .clock = &clock},
                                                           model, iterations));
  EXPECT_EQ(planned.end, PlanEnd::planned);
  EXPECT_EQ(planned.text, "1. Read calc.py\n2. Make add add\n3. Run pytest");
  EXPECT_EQ(iterations, 5u);
  ASSERT_EQ(model.bodies.size(), 1u);
  const json& body = model.bodies[0];
  EXPECT_EQ(body["options"]["temperature"], 0.3);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["tool_choice"], "none");
  const std::string system = body["messages"][0]["content"];
  const size_t notes = system.find("PROJECT NOTES"), identity = system.find(operator_identity_block()),
               rules = system.find("## Built-in engineering rules"), phase = system.find("in PLAN phase");
  ASSERT_NE(notes, std::string::npos);
  ASSERT_NE(phase, std::string::npos);
  EXPECT_LT(notes, identity);
  EXPECT_LT(identity, rules);
  EXPECT_LT(rules, phase);
  EXPECT_EQ(system.find("For external tool tasks"), std::string::npos);
  EXPECT_EQ(body["messages"][1]["content"],
            "Task: make a plan first; fix calc.py\n\nResearch findings:\nadd returns a - b\n\nCreate a "
            "step-by-step plan to complete this task. Use a numbered list.");
  EXPECT_NE(plan_phase_system_prompt("", std::nullopt, true).find("For external tool tasks"),
            std::string::npos);
}

TEST(PlanPhase, AnEmptyReplyAFailedCallAndAnOldRunEachEndTheirOwnWay) {
  const struct {
    Result<json> reply;
    std::chrono::hours age;
    PlanEnd end;
    std::string text;
    size_t calls;
  } cases[] = {
      {openai_reply(json()), std::chrono::hours(0), PlanEnd::planned, "No plan generated.", 1},
      {openai_reply("   "), std::chrono::hours(0), PlanEnd::planned, "No plan generated.", 1},
      {Result<json>(fail("connection refused on 127.0.0.1:9")), std::chrono::hours(0), PlanEnd::failed,
       "connection refused on 127.0.0.1:9", 1},
      {openai_reply("1. a\n2. b"), std::chrono::hours(24 * 30 + 1), PlanEnd::timed_out,
       "Timed out during plan phase.", 0},
  };
  for (const auto& c : cases) {
    OneReply model;
    model.reply = c.reply;
    ManualClock at;
    const auto start = at.steady_now();
    at.advance(c.age);
    uint32_t iterations = 0;
    const PlanOutcome out = run_awaitable(run_plan_phase(
        {.request = "plan first", .model = "m", .run_start = start, .clock = &at}, model, iterations));
    EXPECT_EQ(out.end, c.end) << c.text;
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(model.bodies.size(), c.calls) << c.text;
  }
}

// The model's replies in turn; past them, the last one again.
struct Replies : ResearchPorts {
  std::vector<Result<json>> replies;
  std::vector<json> bodies;
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    bodies.push_back(std::move(body));
    co_return replies[std::min(bodies.size(), replies.size()) - 1];
  }
  boost::asio::awaitable<std::string> run_tool(std::string, json) override { co_return "no tools here"; }
};

// A plan that gives up the named tool is asked for once more on the same conversation, cooler; the
// revision is taken when it keeps the tool. A revision that still gives it up, fails or is empty
// leaves a plan that gives the tool up, so the fixed named-tool plan takes its place. A plan that
// keeps the tool costs one call.
TEST(PlanPhase, APlanThatGivesUpTheNamedToolIsRevisedOnceThenReplacedByTheNamedToolPlan) {
  const std::string gives_up = "1. GIVES-UP the tool\n2. Report";
  const std::string keeps = "1. Open the tool\n2. Export";
  const struct {
    std::vector<Result<json>> replies;
    size_t calls;
    std::string plan;
  } cases[] = {
      {{openai_reply(keeps)}, 1, keeps},
      {{openai_reply(gives_up), openai_reply(keeps)}, 2, keeps},
      {{openai_reply(gives_up), openai_reply(gives_up)}, 2, std::string(kNamedToolPlan)},
      {{openai_reply(gives_up), Result<json>(fail("connection refused"))}, 2, std::string(kNamedToolPlan)},
      {{openai_reply(gives_up), openai_reply("  ")}, 2, std::string(kNamedToolPlan)},
  };
  for (const auto& c : cases) {
    Replies model;
    model.replies = c.replies;
    ManualClock clock;
    uint32_t iterations = 0;
    const PlanOutcome out = run_awaitable(run_plan_phase(
        {.request = "plan first; use the tool",
         .model = "m",
         .run_start = clock.steady_now(),
         .clock = &clock,
         .abandons_named_tool =
             [](std::string_view plan) { return plan.find("GIVES-UP") != std::string_view::npos; }},
        model, iterations));
    EXPECT_EQ(out.end, PlanEnd::planned);
    EXPECT_EQ(out.text, c.plan);
    ASSERT_EQ(model.bodies.size(), c.calls);
    EXPECT_EQ(iterations, 1u);
    if (c.calls < 2) continue;
    const json& again = model.bodies[1];
    ASSERT_EQ(again["messages"].size(), 4u);
    EXPECT_EQ(again["messages"][2]["role"], "assistant");
    EXPECT_EQ(again["messages"][2]["content"], gives_up);
    EXPECT_TRUE(
        again["messages"][3]["content"].get<std::string>().starts_with("Revise the plan. The user named"));
    EXPECT_EQ(again["options"]["temperature"], 0.2);
    EXPECT_EQ(again["options"]["num_predict"], 4096);
  }
}

}  // namespace
}  // namespace sivo::operator_::pipeline_steps
