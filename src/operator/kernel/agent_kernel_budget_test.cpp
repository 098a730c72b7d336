// What a kernel run's first model call is given: its output budget comes from the lane that serves
// it (the window the lane reported bounds what a turn may ask for, so a small lane is never asked
// for more tokens than it holds), and the account's learned scaffold stands in the system text and
// again right after the goal.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/kernel_run_kit.h"
#include "operator/testing/scripted_run_records.h"
#include "operator/testing/scripted_model_turns.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

struct WindowedLanes final : KernelLanes {
  uint32_t window = 0;
  CompactionBudgetSource compaction_source() override { return {.lane_context_length = window}; }
};

// The max_tokens of the run's first model call, with the lane reporting `window` (0: none); the
// run's op_context_preflight events go to `preflights`.
uint64_t first_turn_max_tokens(uint32_t window, std::vector<json>* preflights = nullptr) {
  operator_::testing::KernelRunKit kit("summarise the notes in three lines", 4096);
  auto lanes = std::make_shared<WindowedLanes>();
  lanes->window = window;
  kit.ports.lanes = lanes;
  std::vector<json> bodies;
  kit.scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
    bodies.push_back(body);
    co_return operator_::testing::kernel_turn(
        {operator_::testing::tool_call("d", "task_complete", {{"summary", "done"}})});
  };
  (void)sivo::testing::run_awaitable(run_agent_kernel(
      kit.ports, KernelRequest{.run = kit.run, .raw_goal = "summarise the notes in three lines", .model = "m"}));
  for (auto& e : kit.run->events->drain())
    if (preflights && e.value("type", "") == "op_context_preflight") preflights->push_back(std::move(e));
  if (bodies.empty()) return 0;
  return bodies.front().value("max_tokens", uint64_t{0});
}

TEST(KernelTurnBudget, TheLanesReportedWindowBoundsWhatATurnAsksFor) {
  EXPECT_EQ(first_turn_max_tokens(0), 6000u) << "no window reported: the fixed base";
  std::vector<json> preflights;
  const uint64_t small = first_turn_max_tokens(4096, &preflights);
  EXPECT_GE(small, 900u);
  EXPECT_LT(small, 4096u) << "a 4096-token lane is asked for less than its window";
  // The cut is told with the sizes that made it.
  ASSERT_EQ(preflights.size(), 1u);
  EXPECT_EQ(preflights[0]["requested_max_tokens"], 4096u);
  EXPECT_EQ(preflights[0]["max_tokens"], small);
  EXPECT_GT(preflights[0].value("tool_definition_chars", 0u), 0u) << preflights[0].dump();
  EXPECT_GT(preflights[0].value("message_chars", 0u), 0u) << preflights[0].dump();
  EXPECT_EQ(first_turn_max_tokens(65536), 16384u) << "a large lane: the derived limit under its window";
}

// The turn's console lines say how its budget came about: the derived limit under the lane's
// window, the pressure of a large request the preflight did not cut, and the call with its sizes.
TEST(KernelTurnBudget, TheTurnsBudgetAndCallAreLogged) {
  struct Case {
    const char* what;
    uint32_t window;
    size_t goal_chars;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a large lane",
       65536,
       0,
       {"[agent_kernel] iter=1 turn output budget: 65536 -> 16384 (artifact-derived x1; "
        "SIVO_OPERATOR_TURN_OUTPUT_TOKENS overrides)",
        "[agent_kernel] iter=1 -> call_model (tools="},
       {"context PRESSURE"}},
      {"no window reported", 0, 0, {"[agent_kernel] iter=1 -> call_model (tools="}, {"turn output budget"}},
      {"a large request on a large lane",
       262144,
       80000,
       {"[agent_kernel] iter=1 context PRESSURE on uncapped lane: input_est="},
       {"context preflight capped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string goal = "summarise the notes in three lines" + std::string(c.goal_chars, ' ') +
                             (c.goal_chars ? std::string(c.goal_chars, 'x') : std::string());
    operator_::testing::KernelRunKit kit(goal, 4096);
    auto lanes = std::make_shared<WindowedLanes>();
    lanes->window = c.window;
    kit.ports.lanes = lanes;
    kit.scripted.call_model = [&](json) -> asio::awaitable<Result<json>> {
      co_return operator_::testing::kernel_turn(
          {operator_::testing::tool_call("d", "task_complete", {{"summary", "done"}})});
    };
    log::Capture lines;
    (void)sivo::testing::run_awaitable(
        run_agent_kernel(kit.ports, KernelRequest{.run = kit.run, .raw_goal = goal, .model = "m"}));
    for (const auto& line : c.lines) EXPECT_TRUE(lines.contains(log::Stream::out, line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(lines.contains(log::Stream::out, line)) << line;
    bool sized = false;
    for (const auto& l : lines.lines())
      sized = sized || (l.text.find(" -> call_model (tools=") != std::string::npos &&
                        l.text.find(" tools_chars=") != std::string::npos &&
                        l.text.find(" msgs_chars=") != std::string::npos &&
                        l.text.find(" history_msgs=") != std::string::npos);
    EXPECT_TRUE(sized) << "the call line carries the request's sizes";
  }
}

// A reply whose usage counts or runaway report hold values of another kind (null, text) is read
// as reporting none: the run goes on, no usage is counted, and the runaway note says 0 characters
// and the default reason.
TEST(KernelReplyMeter, OddCountsInAReplyReadAsNone) {
  operator_::testing::KernelRunKit kit("summarise the notes in three lines", 4096);
  std::vector<json> bodies;
  kit.scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
    bodies.push_back(body);
    if (bodies.size() == 1) {
      json odd = {{"message", {{"role", "assistant"}, {"content", "thinking"}}},
                  {"usage", {{"prompt_tokens", nullptr}, {"completion_tokens", "12"}}},
                  {"runaway_cut", {{"chars", "many"}, {"reason", 5}}}};
      co_return odd;
    }
    co_return operator_::testing::kernel_turn(
        {operator_::testing::tool_call("d", "task_complete", {{"summary", "done"}})});
  };
  (void)sivo::testing::run_awaitable(run_agent_kernel(
      kit.ports, KernelRequest{.run = kit.run, .raw_goal = "summarise the notes in three lines", .model = "m"}));
  ASSERT_GE(bodies.size(), 2u) << "the run went on to a second turn";
  EXPECT_NE(bodies[1]["messages"].dump().find("Your last output was cut after 0 characters because it ran away."),
            std::string::npos);
  EXPECT_EQ(bodies[1].value("max_tokens", uint64_t{0}), 2048u) << "the runaway cap of a cut of no size";
  for (auto& e : kit.run->events->drain()) EXPECT_NE(e.value("type", ""), "op_usage") << e.dump();
}

TEST(KernelFirstRequest, TheLearnedScaffoldFollowsTheGoalAsConventionsToKeep) {
  operator_::testing::KernelRunKit kit("write the weekly report", 4096);
  operator_::testing::script_run_records(kit.ports).learned_scaffold_block =
      [](std::string_view) -> std::optional<std::string> { return "LEARNED: headings in sentence case"; };
  std::vector<json> bodies;
  kit.scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
    bodies.push_back(body);
    co_return operator_::testing::kernel_turn(
        {operator_::testing::tool_call("d", "task_complete", {{"summary", "done"}})});
  };
  (void)sivo::testing::run_awaitable(run_agent_kernel(
      kit.ports, KernelRequest{.run = kit.run, .raw_goal = "write the weekly report", .model = "m"}));
  ASSERT_FALSE(bodies.empty());
  const json& messages = bodies.front()["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_NE(messages[0]["content"].get<std::string>().find("LEARNED: headings in sentence case"),
            std::string::npos);
  const std::string goal = messages[1]["content"];
  EXPECT_TRUE(goal.starts_with("Goal:\nwrite the weekly report\n\nLEARNED: headings in sentence case\n"
                               "Follow these learned conventions EXACTLY in the deliverable."))
      << goal;
}

// A written file that is no page is shown back with the learned conventions it must follow.
TEST(KernelFirstRequest, AWrittenFileIsComparedWithTheLearnedConventions) {
  operator_::testing::KernelRunKit kit("write report.csv of the weekly counts", 4096);
  operator_::testing::script_run_records(kit.ports).learned_scaffold_block =
      [](std::string_view) -> std::optional<std::string> { return "LEARNED: a header row first"; };
  const std::filesystem::path csv = kit.dir.path() / "report.csv";
  const std::vector<json> script = {
      operator_::testing::kernel_turn({operator_::testing::tool_call(
          "w", "write_file", {{"path", csv.string()}, {"content", "week,count\n1,4\n"}})}),
      operator_::testing::kernel_turn(
          {operator_::testing::tool_call("d", "task_complete", {{"summary", "done"}})})};
  std::vector<json> bodies;
  kit.scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
    bodies.push_back(body);
    co_return script[std::min(bodies.size(), script.size()) - 1];
  };
  kit.scripted.execute_tool = [&](std::shared_ptr<RunContext> run, std::string tool,
                                  json args) -> asio::awaitable<std::string> {
    if (tool == "write_file") operator_::testing::write_as_executor(*run, args);
    co_return "ok";
  };
  (void)sivo::testing::run_awaitable(run_agent_kernel(
      kit.ports, KernelRequest{.run = kit.run,
                               .raw_goal = "write report.csv of the weekly counts",
                               .model = "m",
                               .primary_artifact = csv}));
  ASSERT_GE(bodies.size(), 2u);
  std::string check;
  for (const auto& m : bodies[1]["messages"])
    if (m["content"].is_string() && m["content"].get<std::string>().starts_with("WRITTEN-FILE CHECK"))
      check = m["content"];
  EXPECT_NE(check.find("\nRequired conventions:\nLEARNED: a header row first\nCompare these"), std::string::npos)
      << check;
}

}  // namespace
}  // namespace sivo::operator_::kernel
