// A long execute phase over stand-in ports: the guards (the run's repeat counts across phases, a
// repeated failing test run refused unless an edit came between, the blocked-call exit, the
// circuit breaker), the git checkpoints of an isolated worktree (a step commit per change, a
// restore that keeps what it discards), the pause for a chat reply or the account's chat window,
// and the fold of a transcript past its budget with every call kept beside its result.
#include "operator/execute/long_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "db/settings_store.h"
#include "db/stores/operator_resume_states.h"
#include "db/testing/db_fixtures.h"
#include "gitops/testing/git_fixture.h"
#include "operator/execute/execute_phase.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/task_hash.h"
#include "operator/testing/scripted_execute_ports.h"
#include "operator/testing/scripted_operator_lane.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

using Lane = testing::ScriptedOperatorLane;
json call(const std::string& id, const std::string& name, const json& args) {
  return Lane::tool_call(id, name, args);
}
// The provider's reply as the phase's model call hands it over.
json turn(std::vector<json> calls) { return {{"message", Lane::turn(std::move(calls))}}; }
// The read of calc.py a model makes before its first edit of it (an edit of a file the phase never
// read is answered with the file instead of running).
json read_calc() { return call("r0", "read_file", {{"path", "calc.py"}}); }
const json kPytest = {{"command", "python3 -m pytest -q"}};
json pytest(const std::string& id) { return call(id, "bash", kPytest); }
json edit(const std::string& id, int n) {
  return call(
      id, "edit_file",
      {{"path", "calc.py"}, {"old_string", "return"}, {"new_string", "return " + std::to_string(n) + " +"}});
}

// The phase over a git repository, a scripted model and an executor that edits calc.py and fails
// every test run.
struct LongRun {
  gitops::testing::GitFixture repo{false};
  sivo::testing::TempDir private_temp;
  MapEnv env{{"SIVO_MANAGER_GOAL_TREE", "off"}, {"SIVO_BROKER_PAUSE_SLICE_MS", "1"}};
  std::vector<json> script;
  std::vector<json> bodies;
  std::vector<std::string> tools;
  std::function<std::string(const std::string&, const json&)> answer;
  // How the person's consent stopped a call (none: every call ran).
  std::function<std::optional<ConsentStop>(const std::string&, const json&)> consent;
  std::function<bool()> should_yield;
  std::function<std::vector<std::string>()> inbox;
  // The side calls of a stuck run: the step back's answer and the steerer's suggestion.
  std::function<std::string(const json& body)> step_back;
  std::function<std::optional<kernel::SteerSuggestion>(const kernel::SteerInput&)> steer;
  std::vector<kernel::SteerInput> steered;
  db::Database* database = nullptr;
  bool isolated = true;
  std::string request = "fix calc.py";
  std::vector<ToolHook> hooks;
  std::shared_ptr<RunContext> run = make_run_context(1, "fix calc.py");
  log::Capture quiet;

  LongRun() {
    run->events = std::make_shared<RunEventSender>(4096);
    repo.write("calc.py", "def add(a, b):\n    return a - b\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "calc"});
  }
  std::string edit_calc(const json& args) {
    const fs::path file = repo.repo / "calc.py";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string from = args.value("old_string", "");
    if (const size_t at = text.find(from); at != std::string::npos && !from.empty())
      text.replace(at, from.size(), args.value("new_string", ""));
    std::ofstream(file, std::ios::trunc) << text;
    run->written_files.add(file.string());
    return "OK - edited calc.py";
  }
  ExecuteOutcome go() {
    ExecuteInputs in;
    auto& ports_script = sivo::operator_::testing::script_execute_ports(in);
    in.request = request;
    in.worktree_root = repo.repo;
    in.isolated_worktree = isolated;
    in.patch_root = private_temp.path();
    in.hooks = hooks;
    in.model = "m";
    in.ports->env = &env;
    ports_script.should_yield = should_yield;
    ports_script.take_inbox = inbox;
    in.ports->database = database;
    if (step_back)
      ports_script.step_back = [this](json body) -> asio::awaitable<Result<json>> {
        co_return json{{"message", {{"role", "assistant"}, {"content", step_back(body)}}}};
      };
    if (steer)
      ports_script.steer =
          [this](kernel::SteerInput asked) -> asio::awaitable<std::optional<kernel::SteerSuggestion>> {
        steered.push_back(asked);
        co_return steer(asked);
      };
    ports_script.call_model = [this](json body) -> asio::awaitable<Result<json>> {
      size_t index = 0;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "assistant") ++index;
      bodies.push_back(body);
      // The turn is the count of model calls, so a folded transcript keeps its place in the script.
      const size_t at = bodies.size() - 1;
      if (at < script.size()) co_return script[at];
      co_return fail("the stand-in has no more turns");
    };
    ports_script.consent_stop = consent;
    ports_script.execute_tool = [this](std::string tool, json args, std::string) -> asio::awaitable<std::string> {
      tools.push_back(tool);
      if (answer) co_return answer(tool, args);
      if (tool == "edit_file") co_return edit_calc(args);
      if (tool == "bash") co_return "F\n1 failed in 0.01s\n(exit code 1)";
      co_return "def add(a, b):\n    return a - b\n";
    };
    return sivo::testing::run_awaitable(run_execute_phase(std::move(in), *run));
  }
  // The content of the tool message answering the call id, in the last body that has it.
  std::string answer_to(const std::string& id) const {
    for (auto b = bodies.rbegin(); b != bodies.rend(); ++b)
      for (const auto& m : (*b)["messages"])
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m["content"];
    return {};
  }
  std::vector<json> events(const std::string& type) {
    std::vector<json> out;
    for (auto& e : run->events->drain())
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  size_t ran(const std::string& tool) const { return static_cast<size_t>(std::ranges::count(tools, tool)); }
};

// The ids of the tool calls the messages make, and the ids their tool results answer.
std::pair<std::set<std::string>, std::set<std::string>> calls_and_answers(const json& messages) {
  std::set<std::string> called, answered;
  for (const auto& m : messages) {
    if (m.contains("tool_calls"))
      for (const auto& c : m["tool_calls"]) called.insert(c["id"].get<std::string>());
    if (m.value("role", "") == "tool") answered.insert(m["tool_call_id"].get<std::string>());
  }
  return {called, answered};
}

TEST(CallGuards, TheFifthIdenticalTestRunIsBlockedUnlessAnEditCameBetween) {
  auto run = make_run_context(1, "fix");
  CallGuards repeats(*run, {"edit_file", "write_file"});
  const json tests = {{"command", "pytest -q tests/"}};
  // Four runs with no edit between: the third and fourth warn, the fifth is refused and counted.
  std::vector<run_gates::GuardVerdict> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(repeats.screen_batched("bash", tests, 0).verdict);
  using V = run_gates::GuardVerdict;
  EXPECT_EQ(seen, (std::vector<V>{V::run, V::run, V::warn, V::warn, V::block}));
  // With an edit between every run, the same command is a new call each time.
  for (uint64_t mutations = 1; mutations <= 8; ++mutations)
    EXPECT_EQ(repeats.screen_batched("bash", tests, mutations).verdict, V::run) << mutations;
  // A command that is not a test run repeats whatever was edited.
  run_gates::GuardScreen last;
  for (uint64_t mutations = 1; mutations <= 5; ++mutations)
    last = repeats.screen_batched("bash", {{"command", "ls"}}, mutations);
  EXPECT_EQ(last.verdict, V::block);
  EXPECT_TRUE(last.counts_as_blocked);
  EXPECT_EQ(repeats.blocked(), 2u);
  EXPECT_EQ(last.run_notes, std::vector<std::string>{"Loop detected: bash called 5+ times"});
}

TEST(CallGuards, RepeatCountsAreTheRunsAndABreakerStopsAToolThatKeepsFailing) {
  auto run = make_run_context(1, "fix");
  {
    // Two phases of one run: the second still sees the first one's repeats.
    CallGuards first(*run, {"edit_file", "write_file"});
    for (int i = 0; i < 4; ++i)
      EXPECT_NE(first.screen_batched("bash", kPytest, 0).verdict, run_gates::GuardVerdict::block);
    CallGuards second(*run, {"edit_file", "write_file"});
    const run_gates::GuardScreen fifth = second.screen_batched("bash", kPytest, 0);
    EXPECT_EQ(fifth.verdict, run_gates::GuardVerdict::block);
    EXPECT_EQ(second.blocked(), 1u);
    EXPECT_EQ(
        screened_result(fifth, "never shown"),
        "[bash] BLOCKED: You've called this with identical arguments 5+ times. Try a completely different "
        "approach or move to the next step.");
    // An edit between makes the same command a new call.
    EXPECT_EQ(second.screen_batched("bash", kPytest, 1).verdict, run_gates::GuardVerdict::run);
  }
  {
    CallGuards guards(*run, {"edit_file", "write_file"});
    for (int i = 0; i < 5; ++i) {
      const json args = {{"path", "a.py"}, {"old_string", std::to_string(i)}, {"new_string", "x"}};
      EXPECT_EQ(guards.screen_before_run("edit_file", args, 0).verdict, run_gates::GuardVerdict::run) << i;
      EXPECT_TRUE(guards.record_result("edit_file", "[edit_file] ERROR: old_string not found"));
    }
    const run_gates::GuardScreen broken =
        guards.screen_before_run("edit_file", {{"path", "a.py"}, {"old_string", "9"}, {"new_string", "x"}}, 0);
    EXPECT_EQ(broken.verdict, run_gates::GuardVerdict::block);
    EXPECT_NE(screened_result(broken, "").find("Tools that still work for this: write_file."),
              std::string::npos);
    EXPECT_EQ(guards.blocked(), 0u) << "the breaker's refusals are not counted";
    EXPECT_FALSE(guards.record_result("edit_file", "OK - edited a.py"));
    EXPECT_EQ(guards.screen_before_run("edit_file", {{"path", "b.py"}}, 0).verdict, run_gates::GuardVerdict::run);
  }
  {
    // A desktop task clicks the same place again and again: the repeat detector leaves it alone.
    CallGuards guards(*run, {"edit_file", "write_file"});
    for (int i = 0; i < 8; ++i) {
      const json args = {{"x", 10}, {"y", 20}, {"_i", i}};
      EXPECT_NE(guards.screen_before_run("computer_click", args, 0, true).verdict,
                run_gates::GuardVerdict::block)
          << i;
    }
    EXPECT_EQ(guards.blocked(), 0u);
    for (int i = 0; i < 4; ++i) guards.screen_before_run("computer_click", {{"x", 1}, {"_i", i}}, 0, false);
    EXPECT_EQ(guards.screen_before_run("computer_click", {{"x", 1}, {"_i", 9}}, 0, false).verdict,
              run_gates::GuardVerdict::block)
        << "another task's identical clicks are repeats";
  }
  run_gates::GuardScreen warned;
  warned.verdict = run_gates::GuardVerdict::warn;
  warned.result_lines = {"[bash] WARNING: again"};
  EXPECT_EQ(screened_result(warned, "out"), "[bash] WARNING: again\nout");
}

TEST(CallGuards, AFailedCheckAfterAnEditCountsAsAFailureOfTheEditingTool) {
  auto run = make_run_context(1, "fix");
  CallGuards guards(*run, {"edit_file", "write_file"});
  EXPECT_TRUE(guards.record_result("edit_file", "[edit_file] ERROR: old_string not found"));
  EXPECT_TRUE(guards.record_result("edit_file", "[edit_file] ERROR: old_string not found"));
  // The third edit landed, and its checks decide: its file no longer compiles, the third failure
  // in a row.
  EXPECT_FALSE(guards.record_result("edit_file", "OK - edited calc.py", true));
  EXPECT_EQ(guards.failures().consecutive.at("edit_file"), 2u) << "a landed edit waits for its checks";
  guards.record_check_failure("edit_file", "[edit_file] OK\nSYNTAX ERROR (calc.py:2)");
  EXPECT_EQ(guards.failures().consecutive.at("edit_file"), 3u);
  EXPECT_EQ(guards.failures().recent.back().second, "[edit_file] OK\nSYNTAX ERROR (calc.py:2)");
  // A clean check ends the run of failures.
  guards.record_check_pass("edit_file");
  EXPECT_FALSE(guards.failures().consecutive.contains("edit_file"));
  // With no checks to follow, a landed edit ends it itself.
  guards.record_result("edit_file", "[edit_file] ERROR: old_string not found");
  EXPECT_FALSE(guards.record_result("edit_file", "OK - edited calc.py"));
  EXPECT_FALSE(guards.failures().consecutive.contains("edit_file"));
}

TEST(CallGuards, AFailedCallIsToldWhyAndAToolThatKeepsFailingGetsAdvice) {
  ErrorRecoveryState state;
  const std::string first = record_tool_failure(state, "edit_file", "old_string not found");
  EXPECT_EQ(
      first,
      "\n[REFLEXION] The previous tool call 'edit_file' failed with: old_string not found\nAnalyze why it "
      "failed and try a different approach.");
  EXPECT_EQ(record_tool_failure(state, "edit_file", "old_string not found"), first)
      << "the second: no warning";
  const std::string third = record_tool_failure(state, "edit_file", "old_string not found");
  EXPECT_TRUE(third.starts_with(first));
  EXPECT_NE(third.find("\n[WARNING] 'edit_file' has failed 3 consecutive times."), std::string::npos);
  EXPECT_TRUE(third.ends_with("Or use write_file to rewrite the entire file.")) << third;
  EXPECT_TRUE(record_tool_failure(state, "read_file", "x").ends_with("try a different approach."));
  for (int i = 0; i < 2; ++i) record_tool_failure(state, "read_file", "x");
  EXPECT_TRUE(record_tool_failure(state, "read_file", "x").ends_with("permissions, or syntax"))
      << "a tool without a suggestion gets the warning alone";
  // A success between failures starts the count again; the ten newest failures are kept.
  reset_tool_failures(state, "edit_file");
  EXPECT_FALSE(state.consecutive.contains("edit_file"));
  record_tool_failure(state, "edit_file", "again");
  EXPECT_EQ(state.consecutive.at("edit_file"), 1u);
  for (int i = 0; i < 10; ++i) record_tool_failure(state, "bash", "fail " + std::to_string(i));
  ASSERT_EQ(state.recent.size(), 10u);
  EXPECT_EQ(state.recent.front().second, "fail 0");
  // The whole result is right above the reflexion: the quote in it stays short.
  const std::string quoted = record_tool_failure(state, "bash", std::string(5000, 'e'));
  EXPECT_EQ(quoted.find(std::string(401, 'e')), std::string::npos);
  EXPECT_NE(quoted.find(std::string(300, 'e')), std::string::npos);
}

TEST(MiddleTurns, AStillTooLongTranscriptKeepsItsHeadAndTailAndNoCallLosesItsResult) {
  json messages = json::array({{{"role", "system"}, {"content", "You are the agent."}},
                               {{"role", "user"}, {"content", "Task:\n fix   calc.py"}}});
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    messages.push_back({{"role", "assistant"},
                        {"content", i == 2 ? "I decided on the plan: patch src/calc.py" : ""},
                        {"tool_calls", json::array({call(id, "read_file", {{"path", "src/calc.py"}})})}});
    messages.push_back(
        {{"role", "tool"},
         {"tool_call_id", id},
         {"content", (i == 1 ? "ERROR: no such file docs/a.md " : "ok ") + std::string(3000, 'x')}});
  }
  const json before = messages;
  EXPECT_FALSE(compress_middle_turns(messages, "", 1000000)) << "under the limit nothing changes";
  EXPECT_EQ(messages, before);
  ASSERT_TRUE(compress_middle_turns(messages, "", 4096));
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], before[0]);
  EXPECT_EQ(messages[1], before[1]);
  const std::string summary = messages[2]["content"];
  EXPECT_TRUE(summary.starts_with("[CONTEXT COMPRESSED - ")) << summary;
  EXPECT_NE(summary.find("Goal:\n- Task: fix calc.py\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Blockers and risks:\n- [tool] ERROR: no such file docs/a.md"), std::string::npos);
  EXPECT_NE(summary.find("Decisions:\n- [assistant] I decided on the plan"), std::string::npos);
  EXPECT_NE(summary.find("Files and artifacts:\n- docs/a.md\n- src/calc.py\n"), std::string::npos) << summary;
  // The tail starts at a call, never at a result, and every result still has its call.
  EXPECT_NE(messages[3].value("role", ""), "tool");
  const auto [called, answered] = calls_and_answers(messages);
  EXPECT_EQ(called, answered);
  EXPECT_EQ(messages.back(), before.back());
  json short_one = json::array({before[0], before[1], before[2], before[3]});
  EXPECT_FALSE(compress_middle_turns(short_one, "", 1)) << "eight messages or fewer stay";
}

TEST(ExecuteLongRun, TheFifthIdenticalFailingTestRunIsRefusedUnlessAnEditCameBetween) {
  LongRun r;
  r.script = {turn({read_calc(), edit("e1", 1)})};
  for (int i = 0; i < 5; ++i) r.script.push_back(turn({pytest("t" + std::to_string(i))}));
  r.script.push_back(turn({edit("e2", 2)}));
  r.script.push_back(turn({pytest("t5")}));
  const ExecuteOutcome out = r.go();
  EXPECT_EQ(out.end, ExecuteEnd::failed);
  EXPECT_EQ(r.ran("bash"), 5u) << "four runs, the refused fifth, then a run after the new edit";
  EXPECT_NE(r.answer_to("t2").find("WARNING: You're repeating this call (3+ times)"), std::string::npos);
  // The reflexion stands under the failed result after a blank line.
  EXPECT_NE(r.answer_to("t0").find("\n\n[REFLEXION] The previous tool call 'bash' failed with: "),
            std::string::npos)
      << r.answer_to("t0");
  EXPECT_NE(r.answer_to("t2").find("[WARNING] 'bash' has failed 3 consecutive times."), std::string::npos);
  EXPECT_TRUE(r.answer_to("t4").starts_with("[bash] BLOCKED: You've called this with identical arguments 5+"))
      << r.answer_to("t4");
  EXPECT_NE(r.answer_to("t5").find("1 failed"), std::string::npos) << r.answer_to("t5");
  EXPECT_EQ(r.answer_to("t5").find("BLOCKED"), std::string::npos);
  bool noted = false;
  for (const auto& line : r.run->journal.snapshot())
    noted = noted || line == "Loop detected: bash called 5+ times";
  EXPECT_TRUE(noted);
}

// A call its hook refuses never ran: asked for a fifth time (other calls between), it is answered by
// the hook again, not refused as a repeat, and no refusal of the repeat detector is counted.
TEST(ExecuteLongRun, AHookRefusedCallIsNoRepeat) {
  LongRun r;
  r.hooks = dangerous_command_hooks();
  // Two refused commands in turn, so that no call follows its own twin.
  for (int i = 0; i < 5; ++i) {
    r.script.push_back(turn({call("h" + std::to_string(i), "bash", {{"command", "echo reboot > hooked.txt"}})}));
    if (i < 4) r.script.push_back(turn({call("o" + std::to_string(i), "bash", {{"command", "reboot now"}})}));
  }
  std::vector<std::string> commands;
  r.answer = [&commands](const std::string& tool, const json& args) {
    commands.push_back(tool + " " + args.value("command", ""));
    return std::string("ok");
  };
  r.go();
  for (const auto& ran : commands) EXPECT_EQ(ran.find("reboot"), std::string::npos) << ran;
  for (int i = 0; i < 5; ++i) {
    const std::string answer = r.answer_to("h" + std::to_string(i));
    EXPECT_NE(answer.find("HOOK DENIED: BLOCKED: dangerous command pattern detected ('reboot')"), std::string::npos)
        << i << ": " << answer;
    EXPECT_EQ(answer.find("identical arguments"), std::string::npos) << i << ": " << answer;
    EXPECT_EQ(answer.find("You're repeating this call"), std::string::npos) << i << ": " << answer;
  }
}

// `n` model turns, each running a different failing test command (so no repeat guard refuses one).
void failing_test_turns(LongRun& r, int n) {
  for (int i = 0; i < n; ++i)
    r.script.push_back(turn({call("t" + std::to_string(i), "bash",
                                  {{"command", "python3 -m pytest -q -k case" + std::to_string(i)}})}));
}

TEST(ExecuteLongRun, ARunThatKeepsFailingWithoutProgressIsWarnedOnceThenEndedAsNotDone) {
  // Every step runs a different failing test command, so no repeat guard refuses it: the progress
  // monitor's first hard stop is the run's last chance, the next one ends it, and not as done.
  LongRun r;
  r.env.set("SIVO_OPERATOR_STALL_BUDGET", "100");
  failing_test_turns(r, 30);
  const ExecuteOutcome out = r.go();
  EXPECT_EQ(out.end, ExecuteEnd::failed);
  EXPECT_TRUE(
      out.text.starts_with("INCOMPLETE - SIVO Cortex stopped this run: many consecutive iterations "
                           "produced no material progress"))
      << out.text;
  EXPECT_EQ(out.iterations, 26u);
  ASSERT_EQ(r.bodies.size(), 26u);
  // The turn after the first stop was told it is the last one.
  std::string told;
  for (const auto& m : r.bodies[25]["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string()) told += m["content"].get<std::string>();
  EXPECT_NE(told.find("ESCALATION REQUIRED: switch strategy now"), std::string::npos) << told;
  EXPECT_EQ(r.run->take_stall_reason(), "cortex_hard_stop");
  const std::vector<json> receipts = r.events("op_cortex");
  ASSERT_FALSE(receipts.empty());
  EXPECT_TRUE(receipts.back()["receipt"]["hard_stop"].is_string()) << receipts.back();
}

TEST(ExecuteLongRun, AStuckRunHearsTheSteerersSuggestionAfterItsStepBackAndAfterSixIdleSteps) {
  LongRun r;
  r.env.set("SIVO_OPERATOR_STALL_BUDGET", "100");
  failing_test_turns(r, 7);
  // A step back with nothing to say gives no reflection and no fresh budget; the steerer is asked all
  // the same.
  r.step_back = [](const json&) { return std::string("  "); };
  r.steer = [](const kernel::SteerInput&) {
    return kernel::SteerSuggestion{.name = "read_file", .path = "calc.py", .say = "Look at the function."};
  };
  r.run->written_files.add((r.repo.repo / "calc.py").string());
  r.go();
  // At the fifth failing step the monitor's guidance made the phase step back; the steerer was asked
  // with the guard notes, and its note joined the results.
  ASSERT_GE(r.steered.size(), 2u);
  EXPECT_NE(r.steered[0].last_detail->find("SIVO Cortex progress guard:"), std::string::npos);
  EXPECT_EQ(r.steered[0].last_detail->find("SIVO reflection"), std::string::npos)
      << *r.steered[0].last_detail;
  // It read the steps before the reply that made the phase step back.
  ASSERT_EQ(r.steered[0].steps.size(), 4u);
  EXPECT_NE(r.steered[0].steps.back().find("-k case3"), std::string::npos) << r.steered[0].steps.back();
  // Each step is the call and what came back, as the model read it.
  EXPECT_TRUE(r.steered[0].steps[0].starts_with(
      "bash({\"command\":\"python3 -m pytest -q -k case0\"}) -> [checkpoint] Git checkpoint recorded at "))
      << r.steered[0].steps[0];
  EXPECT_EQ(r.steered[0].request, "fix calc.py");
  ASSERT_GE(r.bodies.size(), 7u);
  EXPECT_NE(
      r.answer_to("t4").find("STEER (from the build watchdog): Look at the function. Suggested next tool: "
                             "read_file."),
      std::string::npos)
      << r.answer_to("t4");
  // Six steps without progress: the watchdog's message before the seventh turn, its path kept as
  // the run wrote that file.
  std::string told;
  for (const auto& m : r.bodies[6]["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string())
      told += m["content"].get<std::string>() + "\n";
  EXPECT_NE(
      told.find("STEER (from the build watchdog — no verified progress for 6 steps): Look at the function. "
                "Suggested next tool: read_file on calc.py."),
      std::string::npos)
      << told;
}

TEST(ExecuteLongRun, TooManyRefusedCallsEndTheCodeTaskHonestly) {
  LongRun r;
  r.env.set("SIVO_OPERATOR_STALL_BUDGET", "5");
  std::vector<json> reads;
  for (int i = 0; i < 10; ++i)
    reads.push_back(call("r" + std::to_string(i), "read_file", {{"path", "calc.py"}}));
  r.script = {turn(reads)};
  const ExecuteOutcome out = r.go();
  EXPECT_EQ(out.end, ExecuteEnd::failed);
  EXPECT_EQ(
      out.text,
      "Code task incomplete: 6 blocked tool calls. The work so far is preserved; continue with a different "
      "strategy.");
  EXPECT_EQ(r.ran("read_file"), 4u) << "the refused calls never ran";
  EXPECT_EQ(r.run->take_stall_reason(), "blocked_calls_loop_exit");
  EXPECT_EQ(r.bodies.size(), 1u);
}

TEST(ExecuteLongRun, CallsThePersonDidNotApproveCountAsRefused) {
  LongRun r;
  r.env.set("SIVO_OPERATOR_STALL_BUDGET", "5");
  r.answer = [](const std::string& tool, const json&) -> std::string {
    return tool == "bash" ? "[bash] BLOCKED: approval denied for delete files (rm)." : std::string("ok");
  };
  r.consent = [](const std::string& tool, const json&) -> std::optional<ConsentStop> {
    if (tool != "bash") return std::nullopt;
    return ConsentStop{.outcome = ConsentOutcome::denied, .action = "delete files (rm)"};
  };
  for (int i = 0; i < 5; ++i)
    r.script.push_back(
        turn({call("b" + std::to_string(i), "bash", {{"command", "rm -rf build" + std::to_string(i)}})}));
  const ExecuteOutcome out = r.go();
  EXPECT_EQ(out.end, ExecuteEnd::failed);
  EXPECT_TRUE(out.text.starts_with("Code task incomplete: 5 blocked tool calls.")) << out.text;
  EXPECT_EQ(r.bodies.size(), 5u);
  // The model is told in the phase's words, and the run keeps a note of each denial.
  EXPECT_NE(r.bodies.back().dump().find(
                "[bash] BLOCKED: you denied approval to delete files (rm). Do not attempt it again"),
            std::string::npos);
  const auto notes = r.run->journal.snapshot();
  EXPECT_EQ(std::ranges::count(notes, std::string("User denied approval: delete files (rm)")), 5);
}

// The executor's three ways consent stops a call, as the phase answers them; an approved call has
// no answer.
TEST(ApprovalAnswer, EachWayConsentStopsACallGetsThePhasesTextNoteAndCount) {
  struct Case {
    const char* tool;
    ConsentStop stop;
    std::string text_head, note;
    bool counts, handed_back;
  };
  const std::vector<Case> cases = {
      {"bash",
       {ConsentOutcome::denied, "delete files (rm)"},
       "[bash] BLOCKED: you denied approval to delete files (rm). Do not attempt it again",
       "User denied approval: delete files (rm)",
       true,
       false},
      {"delete_file",
       {ConsentOutcome::timed_out, "permanently delete a.txt"},
       "[delete_file] HELD FOR SAFETY: this is an irreversible action (permanently delete a.txt) and no "
       "approval arrived. It was NOT run.",
       "Approval timed out (held): permanently delete a.txt",
       true,
       false},
      {"bash",
       {ConsentOutcome::taken_over, "send data outward via bash"},
       "[bash] USER IS TAKING OVER: the person chose to handle 'send data outward via bash' themselves.",
       "User ejected to self-handle: send data outward via bash",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const auto answer = approval_answer(c.tool, c.stop);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->result.starts_with(c.text_head)) << answer->result;
    EXPECT_EQ(answer->note, c.note);
    EXPECT_EQ(answer->counts_blocked, c.counts);
    EXPECT_EQ(answer->handed_back, c.handed_back);
  }
  EXPECT_FALSE(approval_answer("bash", ConsentStop{.outcome = ConsentOutcome::approved, .action = "rm"}));
}

// A call that ran and whose output only reads like a refusal (a file holding the words) is the
// call's output: no note, no refused count, its text as it came.
TEST(ExecuteLongRun, AnOutputThatReadsLikeARefusalIsNotOne) {
  LongRun r;
  r.env.set("SIVO_OPERATOR_STALL_BUDGET", "5");
  const std::string quoted = "[read_file] BLOCKED: approval denied for delete files (rm).";
  r.answer = [&quoted](const std::string& tool, const json&) -> std::string {
    return tool == "read_file" ? quoted : std::string("ok");
  };
  r.script = {turn({call("r0", "read_file", {{"path", "notes.txt"}})}),
              turn({call("r1", "read_file", {{"path", "notes.txt"}})})};
  (void)r.go();
  ASSERT_GE(r.bodies.size(), 2u);
  EXPECT_NE(r.answer_to("r0").find(quoted), std::string::npos) << r.answer_to("r0");
  EXPECT_EQ(r.answer_to("r0").find("you denied approval"), std::string::npos) << r.answer_to("r0");
  const auto notes = r.run->journal.snapshot();
  EXPECT_EQ(std::ranges::count_if(notes, [](const std::string& n) { return n.starts_with("User denied"); }),
            0);
}

TEST(ExecuteLongRun, AChangeIsCommittedInTheRunsWorktreeAndARestoreKeepsWhatItDiscards) {
  LongRun r;
  r.answer = [&r](const std::string& tool, const json& args) -> std::string {
    if (tool == "edit_file") return r.edit_calc(args);
    if (tool == "write_file") {
      // A regression that also leaves a new untracked file behind.
      std::ofstream(r.repo.repo / "calc.py", std::ios::trunc) << "broken(\n";
      std::ofstream(r.repo.repo / "scratch.py", std::ios::trunc) << "notes = 1\n";
      r.run->written_files.add((r.repo.repo / "scratch.py").string());
      return "OK - wrote scratch.py";
    }
    return "F\n(exit code 1)";
  };
  r.script = {turn({read_calc(), edit("e1", 1)}), turn({call("s1", "save_checkpoint", {{"label", "good"}})}),
              turn({call("w1", "write_file", {{"path", "scratch.py"}, {"content", "notes = 1\n"}})}),
              turn({call("c1", "restore_checkpoint", {{"label", "good"}})})};
  EXPECT_TRUE(r.go().checkpointed);
  EXPECT_TRUE(r.answer_to("e1").starts_with("[edit_file] [checkpoint] Git checkpoint recorded at "))
      << r.answer_to("e1");
  EXPECT_NE(r.answer_to("e1").find("Git step checkpoint committed: "), std::string::npos);
  EXPECT_EQ(r.ran("save_checkpoint") + r.ran("restore_checkpoint"), 0u) << "answered by the phase";
  EXPECT_NE(r.answer_to("s1").find("[save_checkpoint] Git checkpoint recorded at "), std::string::npos)
      << r.answer_to("s1");
  EXPECT_NE(r.answer_to("c1").find("[restore_checkpoint] Restored checkpoint good to "), std::string::npos)
      << r.answer_to("c1");
  EXPECT_EQ(sivo::testing::read_file(r.repo.repo / "calc.py"), "def add(a, b):\n    return 1 + a - b\n");
  EXPECT_FALSE(fs::exists(r.repo.repo / "scratch.py"));
  const fs::path kept =
      r.private_temp.path() / "sivo-operator-preserved-patches" / r.run->run_id / "good-restore.patch";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_NE(sivo::testing::read_file(kept).find("+notes = 1"), std::string::npos)
      << "the untracked file is kept";
  // The checkpoint tools are offered in the run's own worktree only.
  std::set<std::string> offered;
  for (const auto& tool : r.bodies.front()["tools"])
    offered.insert(tool["function"]["name"].get<std::string>());
  EXPECT_TRUE(offered.contains("restore_checkpoint"));

  LongRun shared;
  shared.isolated = false;
  shared.script = {turn({read_calc(), edit("e1", 1)})};
  shared.go();
  EXPECT_EQ(shared.answer_to("e1").find("step checkpoint"), std::string::npos) << shared.answer_to("e1");
  for (const auto& tool : shared.bodies.front()["tools"])
    EXPECT_NE(tool["function"]["name"], "restore_checkpoint");
}

// A step commit that fails (another git process holds the index) is told to the model with the
// change's result, and joins the run's notes and the log.
TEST(ExecuteLongRun, AStepCheckpointThatFailsJoinsTheRunsNotesAndTheLog) {
  LongRun r;
  r.answer = [&r](const std::string& tool, const json& args) -> std::string {
    if (tool != "edit_file") return "F\n(exit code 1)";
    const std::string done = r.edit_calc(args);
    std::ofstream(r.repo.repo / ".git" / "index.lock") << "";
    return done;
  };
  r.script = {turn({read_calc(), edit("e1", 1)})};
  r.go();
  EXPECT_NE(r.answer_to("e1").find("Git step checkpoint add failed: "), std::string::npos)
      << r.answer_to("e1");
  const auto notes = r.run->journal.snapshot();
  EXPECT_TRUE(std::ranges::any_of(
      notes, [](const std::string& n) { return n.starts_with("Git step checkpoint add failed: "); }));
  EXPECT_TRUE(r.quiet.contains("Git step checkpoint add failed: "));
}

TEST(ExecuteLongRun, AChatReplyPausesThePhaseAtItsNextStepAndTheWaitIsNoWork) {
  LongRun r;
  std::atomic<int> asked{0};
  size_t calls_when_paused = 0;
  // The broker asks for a pause once the first turn is answered, and lets go after a few polls.
  r.should_yield = [&] {
    if (r.bodies.size() != 1) return false;
    if (asked == 0) calls_when_paused = r.tools.size();
    return ++asked < 4;
  };
  r.script = {turn({call("r1", "read_file", {{"path", "calc.py"}})}),
              turn({call("r2", "read_file", {{"path", "calc.py"}, {"offset", 1}})})};
  r.go();
  EXPECT_EQ(asked.load(), 4) << "asked until the reply was done";
  EXPECT_EQ(calls_when_paused, 1u) << "paused between steps, after the first call";
  EXPECT_EQ(r.bodies.size(), 3u) << "and went on after it";
  EXPECT_GT(r.run->paused_ms.load(), 0u);
}

TEST(ExecuteLongRun, TheAccountsOwnChatWindowPausesThePhaseAndIsClearedAfter) {
  db::testing::TwoAccountDb accounts;
  LongRun r;
  r.database = accounts.db.get();
  r.run->account_id = accounts.owner.account_id;
  auto set = [&](int64_t account, int64_t until) {
    RequestContext ctx;
    ctx.account_id = account;
    ASSERT_TRUE(db::upsert_setting(*accounts.db, &ctx, account, "operator_chat_priority_pending", "true"));
    ASSERT_TRUE(db::upsert_setting(*accounts.db, &ctx, account, "operator_chat_priority_until_ms",
                                   std::to_string(until)));
  };
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  set(accounts.other.account_id, now_ms() + 60000);
  std::optional<nlohmann::ordered_json> kept;
  r.answer = [&](const std::string& tool, const json& args) -> std::string {
    // The chat asks for the lanes while the first change lands.
    if (tool == "edit_file") set(accounts.owner.account_id, now_ms() + 400);
    // After the pause: the run's resume row says where it stood.
    if (tool == "read_file")
      kept = db::load_operator_resume_state(*accounts.db,
                                            operator_resume_key(r.run->account_id, r.run->core_request));
    return tool == "edit_file" ? r.edit_calc(args) : std::string("ok");
  };
  r.script = {turn({read_calc(), edit("e1", 1)}), turn({call("r1", "read_file", {{"path", "calc.py"}})})};
  r.go();
  const auto statuses = r.events("op_status");
  ASSERT_EQ(statuses.size(), 2u) << "one pause, for the run's own account only";
  EXPECT_EQ(statuses[0]["status"], "paused_for_chat");
  EXPECT_EQ(statuses[0]["iteration"], 2) << "within the next iteration, after its count went up";
  EXPECT_TRUE(statuses[0]["checkpoint"].is_null()) << "the change was committed after its own call";
  EXPECT_EQ(statuses[1]["status"], "running");
  EXPECT_GE(statuses[1]["waited_ms"].get<int64_t>(), 1);
  EXPECT_EQ(r.bodies.size(), 3u);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["status"], "paused_for_chat");
  EXPECT_EQ((*kept)["phase"], "execute");
  EXPECT_EQ((*kept)["iterations"], 2);
  EXPECT_NE((*kept)["notes"].get<std::string>().find("before chat-priority yield: "), std::string::npos);
  EXPECT_NE((*kept)["notes"].get<std::string>().find("calc.py"), std::string::npos);
  // The third iteration keeps the row too, as work goes on.
  const auto later = db::load_operator_resume_state(
      *accounts.db, operator_resume_key(r.run->account_id, r.run->core_request));
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["status"], "active");
  EXPECT_EQ((*later)["iterations"], 3);
  EXPECT_EQ(
      db::read_setting_row(*accounts.db,
                           db::settings_owner_id(accounts.owner.account_id, "operator_chat_priority_pending"),
                           "operator_chat_priority_pending"),
      "false");
  EXPECT_EQ(
      db::read_setting_row(*accounts.db,
                           db::settings_owner_id(accounts.other.account_id, "operator_chat_priority_pending"),
                           "operator_chat_priority_pending"),
      "true")
      << "another account's window is not this run's";
}

TEST(ExecuteLongRun, ACancelWhileThePhaseWaitsForTheChatEndsItBeforeAnotherTurn) {
  db::testing::TwoAccountDb accounts;
  LongRun r;
  r.database = accounts.db.get();
  r.run->account_id = accounts.owner.account_id;
  const std::string key = operator_resume_key(r.run->account_id, r.run->core_request);
  r.answer = [&](const std::string& tool, const json& args) -> std::string {
    if (tool != "edit_file") return "ok";
    // The chat asks for the lanes for a minute while the change lands.
    RequestContext ctx;
    ctx.account_id = accounts.owner.account_id;
    const int64_t until = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          60000;
    EXPECT_TRUE(
        db::upsert_setting(*accounts.db, &ctx, ctx.account_id, "operator_chat_priority_pending", "1"));
    EXPECT_TRUE(db::upsert_setting(*accounts.db, &ctx, ctx.account_id, "operator_chat_priority_until_ms",
                                   std::to_string(until)));
    return r.edit_calc(args);
  };
  r.script = {turn({read_calc(), edit("e1", 1)}), turn({call("r1", "read_file", {{"path", "calc.py"}})})};
  // The person stops the task once it waits for the chat (its resume row says so).
  std::atomic<bool> paused{false};
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const auto row = db::load_operator_resume_state(*accounts.db, key);
      if (row && (*row)["status"] == "paused_for_chat") {
        paused = true;
        r.run->cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.run->cancel();
  });
  const ExecuteOutcome outcome = r.go();
  stopper.join();
  ASSERT_TRUE(paused) << "the phase waited for the chat";
  EXPECT_EQ(outcome.end, ExecuteEnd::cancelled) << outcome.text;
  EXPECT_EQ(r.bodies.size(), 1u) << "no model turn after the cancel";
}

TEST(ExecuteLongRun, ALongTranscriptFoldsOnceAndKeepsEveryCallBesideItsResult) {
  LongRun r;
  r.env.set("SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000");
  r.answer = [](const std::string&, const json& args) -> std::string {
    return "# " + args.value("path", "") + "\n" + std::string(3000, 'x') + "\n";
  };
  for (int i = 0; i < 14; ++i)
    r.script.push_back(
        turn({call("r" + std::to_string(i), "read_file", {{"path", "m" + std::to_string(i) + ".py"}})}));
  r.go();
  const auto folds = r.events("op_context_compaction");
  ASSERT_GE(folds.size(), 1u);
  EXPECT_EQ(folds[0]["reason"], "threshold");
  EXPECT_LT(folds[0]["chars_after"].get<uint64_t>(), folds[0]["chars_before"].get<uint64_t>());
  bool saw_smaller = false;
  for (size_t b = 1; b < r.bodies.size(); ++b) {
    const json& messages = r.bodies[b]["messages"];
    saw_smaller = saw_smaller || messages.size() < r.bodies[b - 1]["messages"].size();
    EXPECT_EQ(messages[0].value("role", ""), "system");
    // Every call in the body is answered, and every answer has its call.
    const auto [called, answered] = calls_and_answers(messages);
    EXPECT_EQ(called, answered) << "body " << b;
  }
  EXPECT_TRUE(saw_smaller);
  EXPECT_GT(r.run->last_compacted_chars.load(), 0u) << "the run's one compaction memory";
}

TEST(ExecuteLongRun, WhatThePersonSendsJoinsTheNextTurnAndOnlyReadingIsEscalated) {
  LongRun r;
  std::vector<std::vector<std::string>> sent = {{}, {"use integers only", "and keep the name add"}};
  r.inbox = [&] {
    if (sent.empty()) return std::vector<std::string>{};
    std::vector<std::string> next = std::move(sent.front());
    sent.erase(sent.begin());
    return next;
  };
  for (int i = 0; i < 6; ++i)
    r.script.push_back(
        turn({call("r" + std::to_string(i), "read_file", {{"path", "calc.py"}, {"offset", i}})}));
  r.go();
  ASSERT_GE(r.bodies.size(), 2u);
  std::vector<std::string> directives;
  for (const auto& m : r.bodies[1]["messages"])
    if (m.value("role", "") == "user" &&
        m["content"].get<std::string>().find("USER UPDATE") != std::string::npos)
      directives.push_back(m["content"]);
  ASSERT_EQ(directives.size(), 2u) << "both, in the order sent";
  EXPECT_TRUE(directives[0].ends_with("use integers only"));
  EXPECT_TRUE(directives[1].ends_with("and keep the name add"));
  size_t told = 0;
  bool escalated = false;
  // The person's words join before the middle turns are compressed and the gauge is measured: the
  // iteration's op_context event comes after them.
  std::optional<uint32_t> told_at;
  bool gauge_after = false;
  for (const auto& e : r.run->events->drain()) {
    if (e.value("type", "") == "op_context" && told_at && e.value("iteration", 0u) == *told_at)
      gauge_after = told == 2;
    if (e.value("type", "") != "op_thinking") continue;
    const std::string label = e.value("label", "");
    if (label.starts_with("new instruction from the person; adapting: ")) {
      ++told;
      told_at = e.value("iteration", 0u);
    }
    escalated =
        escalated || label.starts_with("MUTATION PROGRESS ESCALATION: after 6 read-only execute iterations");
  }
  EXPECT_EQ(told, 2u);
  EXPECT_TRUE(gauge_after);
  EXPECT_TRUE(escalated) << "six iterations that only read and changed nothing";
}

TEST(ExecuteLongRun, AChangeThatBreaksAPassingTestIsHeldAtTheGateUntilItIsPutRight) {
  LongRun r;
  r.repo.write("tests/run_tests.sh", "python3 -m pytest -rA\n");
  r.request = "fix calc.py so that tests/run_tests.sh passes";
  int runs = 0;
  r.answer = [&](const std::string& tool, const json& args) -> std::string {
    if (tool == "edit_file") return r.edit_calc(args);
    if (tool != "bash" || args.value("command", "").find("run_tests.sh") == std::string::npos) return "ok";
    // The baseline, the run after the first change (it breaks test_a), and after the second.
    const char* verdicts[] = {"PASSED t.py::test_a\nFAILED t.py::test_b - assert 1 == 2\n(exit code 1)",
                              "FAILED t.py::test_a - assert 0 == 1\nPASSED t.py::test_b\n(exit code 1)",
                              "PASSED t.py::test_a\nPASSED t.py::test_b\n(exit code 0)"};
    return verdicts[std::min(runs++, 2)];
  };
  r.script = {turn({read_calc(), edit("e1", 1)}), turn({call("d1", "task_complete", {{"summary", "fixed"}})}),
              turn({edit("e2", 2)}), turn({call("d2", "task_complete", {{"summary", "fixed"}})})};
  const ExecuteOutcome out = r.go();
  EXPECT_EQ(runs, 3);
  const std::string held = r.answer_to("d1");
  EXPECT_TRUE(held.starts_with("NOT DONE — I ran ")) << held;
  EXPECT_NE(held.find("BROKE 1 previously-passing test(s):\n  t.py::test_a"), std::string::npos) << held;
  EXPECT_NE(held.find("+    return 1 + a - b"), std::string::npos) << "the change is shown: " << held;
  EXPECT_EQ(out.end, ExecuteEnd::completed) << out.text;
  EXPECT_EQ(r.bodies.size(), 4u);
}

TEST(ExecuteLongRun, ARenameThatHoldsEndsTheTaskWithoutWaitingForTheModel) {
  LongRun r;
  r.request = "rename the function add to plus everywhere it is defined or called in " + r.repo.repo.string();
  std::string compiled;
  r.answer = [&](const std::string& tool, const json& args) -> std::string {
    if (tool == "edit_file") return r.edit_calc(args);
    compiled = args.value("command", "");
    return "(exit code 0)";
  };
  r.script = {
      turn({read_calc(), call("e1", "edit_file",
                              {{"path", "calc.py"}, {"old_string", "def add"}, {"new_string", "def plus"}})}),
      turn({call("r1", "read_file", {{"path", "calc.py"}})})};
  const ExecuteOutcome out = r.go();
  EXPECT_EQ(out.end, ExecuteEnd::completed);
  EXPECT_EQ(
      out.text,
      "Verified rename-contract task complete: the old identifier is absent, the new identifier is present, "
      "and Python files compile.");
  EXPECT_EQ(r.bodies.size(), 1u) << "ended before the next turn";
  EXPECT_NE(compiled.find("compile(open(f"), std::string::npos) << compiled;
  EXPECT_NE(compiled.find("'calc.py'"), std::string::npos) << compiled;
}

TEST(ExecuteLongRun, AnUnverifiedChangeWithALikelyTypoIsHeldUntilItIsCorrected) {
  LongRun r;
  r.repo.write(
      "calc.py",
      "def add(a, b):\n    accumulated = a\n    accumulated = accumulated + b\n    return accumulated\n");
  r.repo.write("test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  r.repo.git({"add", "-A"});
  r.repo.git({"commit", "-q", "-m", "more"});
  r.answer = [&](const std::string& tool, const json& args) -> std::string {
    if (tool == "edit_file") return r.edit_calc(args);
    // The machine cannot run the project's tests.
    return "/usr/bin/python3: No module named pytest\n(exit code 1)";
  };
  const auto change = [](const std::string& id, const std::string& from, const std::string& to) {
    return call(id, "edit_file", {{"path", "calc.py"}, {"old_string", from}, {"new_string", to}});
  };
  const json done = {{"summary", "add is fixed"}};
  r.script = {turn({read_calc(),
                    change("e1", "    accumulated = accumulated + b", "    accumulatd = accumulated + b")}),
              turn({call("d1", "task_complete", done)}), turn({call("d2", "task_complete", done)}),
              turn({change("e2", "    accumulatd = ", "    accumulated = ")}),
              turn({call("d3", "task_complete", done)})};
  const ExecuteOutcome out = r.go();
  EXPECT_NE(r.answer_to("d1").find("verification could not RUN"), std::string::npos) << r.answer_to("d1");
  const std::string held = r.answer_to("d2");
  EXPECT_TRUE(
      held.starts_with("NOT DONE — objective source sanity rejected this unverified patch: new likely "
                       "identifier typo(s): `accumulatd` is one character from existing `accumulated`"))
      << held;
  EXPECT_EQ(out.end, ExecuteEnd::completed);
  EXPECT_TRUE(out.text.starts_with("Implementation complete, but project verification could NOT run"))
      << out.text;
}

// A review of an unverifiable patch reads the focused file afresh; a read that fails tells the model
// the system's reason for that file, not a fixed phrase.
TEST(ExecuteLongRun, AReviewThatCannotReadItsFileSaysWhy) {
  LongRun r;
  int edits = 0;
  r.answer = [&](const std::string& tool, const json& args) -> std::string {
    if (tool == "read_file") return "1: def add(a, b):\n2:     return a - b";
    if (tool == "edit_file") {
      const std::string done = r.edit_calc(args);
      // After the second change the file turns into a folder under the run's feet.
      if (++edits == 2) {
        fs::remove(r.repo.repo / "calc.py");
        fs::create_directory(r.repo.repo / "calc.py");
      }
      return done;
    }
    return "/usr/bin/python3: No module named pytest\n(exit code 1)";
  };
  // A change, a test run that cannot run here, and a change after it: that one cannot be verified.
  r.script = {turn({call("r1", "read_file", {{"path", "calc.py"}, {"offset", 1}, {"limit", 2}})}),
              turn({edit("e1", 1)}), turn({pytest("t1")}), turn({edit("e2", 2)}),
              turn({call("d1", "task_complete", {{"summary", "done"}})})};
  (void)r.go();
  std::string review;
  for (const auto& body : r.bodies)
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string() &&
          m["content"].get<std::string>().starts_with("UNVERIFIED SEMANTIC REVIEW 1/3"))
        review = m["content"];
  ASSERT_FALSE(review.empty());
  EXPECT_NE(review.find("Exact original-to-current diff:\nCould not read the focused source for semantic review: "
                        "calc.py: Is a directory"),
            std::string::npos)
      << review;
}

}  // namespace
}  // namespace sivo::operator_::execute
