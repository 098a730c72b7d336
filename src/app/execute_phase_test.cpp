// The execute phase in process over the node's own ports: the model call reaches a scripted lane
// on a loopback socket (OpenAI wire, native tool calls, streamed), every tool call runs through the
// one executor, and the project's tests run under pytest in the shell sandbox, on a temporary git
// repository. A failing test is read, the fix edited in, the tests go green and the completion is
// accepted; a completion before the tests pass is refused; a cancel, the wall clock and a stalled
// run that is already green each end the phase their own way.
#include "operator/execute/execute_phase.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/operator_wiring.h"
#include "app/testing/operator_lane_state.h"
#include "core/log.h"
#include "core/process.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "gitops/testing/git_fixture.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/execute/node_long_run.h"
#include "operator/model/operator_state.h"
#include "operator/testing/scripted_operator_lane.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using operator_::execute::ExecuteEnd;
using operator_::execute::ExecuteOutcome;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kRequest = "tests/test_calc.py fails; fix calc.py";
constexpr const char* kBroken = "def add(a, b):\n    return a - b\n";
constexpr const char* kFixed = "def add(a, b):\n    return a + b\n";

json call(const std::string& id, const std::string& name, const json& args) {
  return ScriptedOperatorLane::tool_call(id, name, args);
}
json read(const std::string& id, const std::string& path) { return call(id, "read_file", {{"path", path}}); }
json fix(const std::string& id) {
  return call(id, "edit_file",
              {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}});
}
json pytest(const std::string& id) { return call(id, "bash", {{"command", "python3 -m pytest -q tests"}}); }
json complete(const std::string& id) {
  return call(id, "task_complete", {{"summary", "calc.add adds; tests/test_calc.py passes."}});
}
json turn(std::vector<json> calls) { return ScriptedOperatorLane::turn(std::move(calls)); }

bool sandbox_can_run_here() {
  ProcessSpec spec;
  spec.program = "bwrap";
  spec.args = {"--ro-bind", "/", "/", "--unshare-pid", "--", "/usr/bin/true"};
  const auto outcome = run_process(spec);
  return outcome && outcome->exit_code == 0;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExecutePhase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox_can_run_here()) GTEST_SKIP() << "bubblewrap cannot run on this machine";
    // The sandbox's python3 is the system's, whose pytest is the Debian package.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", "/usr/bin:/bin", 1);
    repo_ = work_.path() / "calc";
    gitops::testing::write_text(repo_ / "calc.py", kBroken);
    gitops::testing::write_text(repo_ / "tests" / "test_calc.py",
                                "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    gitops::testing::write_text(repo_ / "conftest.py",
                                "import sys, os\nsys.path.insert(0, os.path.dirname(__file__))\n");
    gitops::testing::run_real_git(repo_, {"init", "-q", "-b", "main"});
    gitops::testing::run_real_git(repo_, {"add", "-A"});
    gitops::testing::run_real_git(repo_, {"commit", "-q", "-m", "calc"});
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }

  void start(std::vector<json> turns) {
    lane_ = std::make_unique<ScriptedOperatorLane>(kModel, std::move(turns));
    state_ = app::testing::state_on_operator_lane(server::testing::open_db(dir_.file("sivora.db")),
                                                  lane_->port(), blocking_);
    install_operator_services(*state_, node_operator_services(*state_, dir_.path()));
    ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
    run_ = app::testing::scripted_model_run(kRequest, kModel);
    run_->project_folder = repo_;
    run_->worktree = operator_::WorktreeIsolation{.folder = repo_, .branch = "sivo/calc"};
  }

  ExecuteOutcome execute(std::function<void(operator_::execute::ExecuteInputs&)> adjust = {}) {
    operator_::execute::ExecuteInputs inputs;
    inputs.request = kRequest;
    inputs.plan = "Read the failing test, fix calc.add, run the tests.";
    inputs.worktree_root = repo_;
    inputs.goal_root_hash = "calc-hash";
    inputs.model = kModel;
    inputs.model_port = lane_->port();
    inputs.ports = operator_::execute::node_execute_ports(*state_, run_);
    env_.set("SIVO_MANAGER_GOAL_TREE", "off");
    env_.set("SIVO_PYTHON", "/usr/bin/python3");
    inputs.ports->env = &env_;
    if (adjust) adjust(inputs);
    return sivo::testing::run_awaitable(operator_::execute::run_execute_phase(std::move(inputs), *run_));
  }

  std::vector<json> events(const std::string& type) {
    return app::testing::run_events_of_type(*run_, seen_, type);
  }
  // What git sees changed in the repository, as its short status lines.
  std::string git_status() const {
    return gitops::testing::run_real_git(repo_, {"status", "--porcelain", "--untracked-files=all"}).out;
  }

  sivo::testing::TempDir dir_;
  sivo::testing::TempDir work_;
  fs::path repo_;
  MapEnv env_;
  std::optional<std::string> saved_path_;
  http::BlockingPool blocking_{"sivo-test-block", 1 << 20, 2, {}};
  std::unique_ptr<ScriptedOperatorLane> lane_;
  std::shared_ptr<server::AppState> state_;
  std::shared_ptr<operator_::RunContext> run_;
  std::vector<json> seen_;
};

TEST_F(ExecutePhase, ReadsEditsRunsTheSandboxedTestsAndIsAcceptedGreen) {
  start({turn({read("r1", "tests/test_calc.py"), read("r2", "calc.py")}), turn({fix("e1")}),
         turn({pytest("t1")}), turn({complete("d1")})});
  const ExecuteOutcome out = execute();
  EXPECT_EQ(out.end, ExecuteEnd::completed) << out.text;
  // The file holds the requested fix once its tests pass: the phase finishes on its own, through the
  // completion gate, and the model's completion call is never asked for.
  EXPECT_EQ(out.text, "Edited and verified " + (repo_ / "calc.py").string() + ".") << out.text;
  EXPECT_EQ(out.tests_green, std::optional<bool>(true)) << out.last_test_output;
  EXPECT_NE(out.last_test_output.find("1 passed"), std::string::npos) << out.last_test_output;
  EXPECT_EQ(read_text(repo_ / "calc.py"), kFixed);
  EXPECT_EQ(git_status(), " M calc.py\n") << "the tests leave no bytecode or cache behind";
  EXPECT_EQ(out.touched_files, std::vector<std::string>{(repo_ / "calc.py").string()});

  // Each native call is kept on its assistant turn and answered by one tool message.
  const auto requests = lane_->completions();
  ASSERT_EQ(requests.size(), 3u);
  const json& last = requests.back()["messages"];
  size_t answered = 0;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i].value("role", "") != "assistant" || !last[i].contains("tool_calls")) continue;
    for (const auto& c : last[i]["tool_calls"]) {
      bool found = false;
      for (size_t j = i + 1; j < last.size() && last[j].value("role", "") == "tool"; ++j)
        found = found || last[j]["tool_call_id"] == c["id"];
      EXPECT_TRUE(found) << "call " << c["id"] << " unanswered";
      answered += found;
    }
  }
  EXPECT_EQ(answered, 3u) << last.dump(1);
  EXPECT_NE(last.dump().find("assert add(2, 3) == 5"), std::string::npos) << "the read reached the model";
  EXPECT_TRUE(requests[0].contains("tools"));
  for (const auto& tool : requests[0]["tools"]) EXPECT_EQ(tool["type"], "function");

  // The ledger keeps the touched file under the goal root's hash.
  EXPECT_EQ(db::testing::query_int(*state_->database,
                                   "SELECT COUNT(*) FROM task_ledger WHERE task_hash='calc-hash' AND "
                                   "entry_type='file_touched'"),
            1);
  EXPECT_FALSE(events("tool_call").empty());
}

// The node's ports give a phase its model, the executor, the edit checks and the learning; only
// a long run also runs its blocking work on the blocking pool, shows the node's intent sentences
// and keeps what a restore discards in the node's private temporary folder.
TEST_F(ExecutePhase, TheNodesPortsAreALongRunsOnlyWhenMadeOne) {
  start({});
  const auto blocking_thread = [](operator_::execute::ExecutePorts& ports) {
    std::thread::id ran_on;
    sivo::testing::run_awaitable(ports.run_blocking([&ran_on] { ran_on = std::this_thread::get_id(); }));
    return ran_on;
  };
  for (const bool long_run : {false, true}) {
    SCOPED_TRACE(long_run);
    auto ports = operator_::execute::node_execute_ports(*state_, run_);
    operator_::execute::ExecuteInputs inputs;
    if (long_run) operator_::execute::add_node_long_run_ports(*state_, *ports, lane_->port(), inputs);
    EXPECT_TRUE(ports->has_call_model());
    EXPECT_TRUE(ports->has_narrate_calls());
    EXPECT_TRUE(ports->has_step_back());
    EXPECT_TRUE(ports->has_execute_tool());
    EXPECT_FALSE(ports->has_steer()) << "the build steerer is the code pipeline's";
    ASSERT_NE(ports->edit_checks(), nullptr);
    EXPECT_TRUE(ports->edit_checks()->has_benchmark_tests());
    EXPECT_EQ(ports->database, state_->database.get());
    EXPECT_FALSE(ports->should_yield()) << "no broker asks a run without a ticket to yield";
    EXPECT_EQ(blocking_thread(*ports) == std::this_thread::get_id(), !long_run);
    EXPECT_EQ(ports->shown_intents, long_run ? &operator_::operator_state(*state_).intent_sentences : nullptr);
    EXPECT_EQ(inputs.patch_root.empty(), !long_run);
  }
}

TEST_F(ExecutePhase, ACompletionBeforeTheChangeOrWithRedTestsIsRefused) {
  // task_complete before any change; then a wrong edit and task_complete (the harness runs the
  // tests, red); then the right edit and task_complete (the harness runs them again, green).
  const json wrong =
      call("e1", "edit_file",
           {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a * b"}});
  const json right =
      call("e2", "edit_file",
           {{"path", "calc.py"}, {"old_string", "return a * b"}, {"new_string", "return a + b"}});
  // The file is read in the turn of its first edit (an edit of a file never read is answered with it).
  start({turn({complete("d0")}), turn({read("r1", "calc.py"), wrong}), turn({complete("d1")}), turn({right}),
         turn({complete("d2")})});
  const ExecuteOutcome out = execute();
  EXPECT_EQ(out.end, ExecuteEnd::completed) << out.text;
  const auto results = events("tool_result");
  std::vector<std::string> refusals;
  for (const auto& r : results)
    if (r["tool"] == "task_complete" && r["result"].is_string()) refusals.push_back(r["result"]);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], "NOT DONE — make the requested code change now before calling task_complete.");
  EXPECT_TRUE(refusals[1].starts_with("NOT DONE — deterministic project verification did not pass yet."))
      << refusals[1];
  EXPECT_EQ(read_text(repo_ / "calc.py"), kFixed);
  EXPECT_EQ(out.tests_green, std::optional<bool>(true));
  // The refused completion reached the model as the answer to its own call.
  const auto requests = lane_->completions();
  ASSERT_GE(requests.size(), 2u);
  const json& messages = requests[1]["messages"];
  json answer;
  for (const auto& m : messages)
    if (m.value("role", "") == "tool" && m["tool_call_id"] == "d0") answer = m;
  ASSERT_FALSE(answer.is_null()) << messages.dump(1);
  EXPECT_EQ(answer["content"].get<std::string>().rfind(
                "NOT DONE — make the requested code change now before calling task_complete.", 0),
            0u);
}

TEST_F(ExecutePhase, ACancelEndsItAtTheNextIterationBoundary) {
  start({turn({read("r1", "calc.py")}), turn({read("r2", "calc.py")}), turn({read("r3", "calc.py")})});
  size_t seen = 0;
  // The cancel arrives while the first call runs: the second turn is never asked for.
  // The node's ports, with the cancel raised while each tool call runs.
  class CancelWhileCalling final : public operator_::execute::NodeExecutePorts {
   public:
    CancelWhileCalling(server::AppState& state, std::shared_ptr<operator_::RunContext> run, size_t& seen)
        : NodeExecutePorts(state, std::move(run)), seen_(seen) {}
    boost::asio::awaitable<std::string> execute_tool(std::string tool, json args, std::string role) override {
      ++seen_;
      run_->cancel();
      return NodeExecutePorts::execute_tool(std::move(tool), std::move(args), std::move(role));
    }

   private:
    size_t& seen_;
  };
  const ExecuteOutcome out = execute([&](operator_::execute::ExecuteInputs& in) {
    auto ports = std::make_shared<CancelWhileCalling>(*state_, run_, seen);
    ports->env = in.ports->env;
    in.ports = std::move(ports);
  });
  EXPECT_EQ(out.end, ExecuteEnd::cancelled);
  EXPECT_EQ(out.text, "status: cancelled (iteration 1)");
  EXPECT_EQ(lane_->completions().size(), 1u);
  EXPECT_EQ(seen, 1u) << "nothing runs after the cancel";
}

TEST_F(ExecutePhase, TheWallClockEndsItTimedOut) {
  start({turn({read("r1", "calc.py")})});
  env_.set("SIVO_OPERATOR_MAX_WALL_SECS", "3600");
  const ExecuteOutcome out = execute([](operator_::execute::ExecuteInputs& in) {
    in.run_started = std::chrono::steady_clock::now() - std::chrono::hours(2);
  });
  EXPECT_EQ(out.end, ExecuteEnd::timed_out);
  EXPECT_EQ(out.text, "");
  EXPECT_TRUE(lane_->completions().empty());
}

TEST_F(ExecutePhase, AStalledRunWhoseRequestedFilesAreGreenFinishesEarly) {
  // The fix lands, then the model only reads: eight turns later the early probe finds the
  // requested test passing and ends the phase.
  // The file is read in the turn of its edit (an edit of a file never read is answered with it).
  std::vector<json> turns = {turn({read("r", "calc.py"), fix("e1")})};
  for (int i = 0; i < 12; ++i) turns.push_back(turn({read("r" + std::to_string(i), "calc.py")}));
  start(std::move(turns));
  // Worded without an edit word: a requested edit found in place would end the phase at the
  // phase's own test run, before the probe.
  const ExecuteOutcome out = execute([](operator_::execute::ExecuteInputs& in) {
    in.request = "tests/test_calc.py fails; calc.py must sum its arguments";
  });
  EXPECT_EQ(out.end, ExecuteEnd::finished_early) << out.text;
  EXPECT_EQ(out.text, "created or updated: calc.py\ncheck: passed (tests pass)");
  EXPECT_EQ(out.iterations, 9u);
  EXPECT_EQ(git_status(), " M calc.py\n");
}

TEST_F(ExecutePhase, AStalledRunWhoseChangeCompilesButFailsItsTestsDoesNotFinishEarly) {
  // calc.py compiles after the wrong edit, but the project's tests still fail: the probe at the
  // ninth iteration finds that and the run goes on to its stall end. Each read asks for a different
  // range, so none is an identical repeat the repeat detector would refuse (and count as blocked).
  std::vector<json> turns = {
      turn({call("e1", "edit_file",
                 {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a * b"}})})};
  for (int i = 0; i < 12; ++i)
    turns.push_back(turn({call("r" + std::to_string(i), "read_file",
                               {{"path", "calc.py"}, {"offset", 1}, {"limit", 1 + i}})}));
  start(std::move(turns));
  env_.set("SIVO_OPERATOR_STALL_BUDGET", "10");
  const ExecuteOutcome out = execute();
  EXPECT_EQ(out.end, ExecuteEnd::failed) << out.text;
  EXPECT_TRUE(out.text.starts_with("HONEST-INCOMPLETE: stalled with no verified progress for 10"))
      << out.text;
  EXPECT_EQ(out.tests_green, std::optional<bool>(false));
}

TEST_F(ExecutePhase, IdenticalLoneReadsAfterAFailingChangeAreRefusedUntilTheBlockedCallsEndTheRun) {
  // A reply of one read is screened by the run's repeat detector: from the fifth identical read on
  // the call is refused, each refusal counts as blocked, and the blocked-call limit (the stall
  // budget) ends the run before the stall rule would.
  std::vector<json> turns = {
      turn({call("e1", "edit_file",
                 {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a * b"}})})};
  for (int i = 0; i < 14; ++i) turns.push_back(turn({read("r" + std::to_string(i), "calc.py")}));
  start(std::move(turns));
  env_.set("SIVO_OPERATOR_STALL_BUDGET", "10");
  const ExecuteOutcome out = execute();
  EXPECT_EQ(out.end, ExecuteEnd::failed) << out.text;
  EXPECT_TRUE(out.text.starts_with("Code task incomplete: 10 blocked tool calls")) << out.text;
  EXPECT_EQ(out.tests_green, std::optional<bool>(false));
}

TEST_F(ExecutePhase, AStallWithoutProgressFailsAndRecordsItsReason) {
  std::vector<json> turns;
  for (int i = 0; i < 8; ++i) turns.push_back(turn({read("r" + std::to_string(i), "calc.py")}));
  start(std::move(turns));
  env_.set("SIVO_OPERATOR_STALL_BUDGET", "5");
  const ExecuteOutcome out = execute();
  EXPECT_EQ(out.end, ExecuteEnd::failed);
  EXPECT_TRUE(
      out.text.starts_with("HONEST-INCOMPLETE: stalled with no verified progress for 5 consecutive "
                           "iterations (last verified progress at iteration 0)."))
      << out.text;
  EXPECT_EQ(run_->take_stall_reason(), std::optional<std::string>("stall_no_verified_progress"));
  EXPECT_EQ(read_text(repo_ / "calc.py"), kBroken);
}

TEST_F(ExecutePhase, TheRequestsTestRunnerInsideTheWorkspaceGivesTheBaseline) {
  // Two runners named: one outside the repository (never started), then the project's own, run
  // once in the sandbox before the first turn.
  gitops::testing::write_text(
      repo_ / "scripts" / "run_tests.sh",
      "#!/bin/sh\ncd \"$(dirname \"$0\")/..\" && /usr/bin/python3 -B -m pytest -rA -q tests\n");
  const fs::path outside = work_.path() / "elsewhere" / "run_tests.sh";
  gitops::testing::write_text(outside, "#!/bin/sh\necho outside\n");
  start({});
  env_.set("SIVO_OPERATOR_STALL_BUDGET", "5");
  log::Capture capture(false);
  const ExecuteOutcome out = execute([&](operator_::execute::ExecuteInputs& in) {
    in.request =
        "tests/test_calc.py fails; fix calc.py. " + outside.string() + " and scripts/run_tests.sh show it.";
  });
  EXPECT_EQ(out.end, ExecuteEnd::failed);
  EXPECT_TRUE(
      capture.contains("[CodeTaskTestBaseline] runner=" + (repo_ / "scripts" / "run_tests.sh").string() +
                       " baseline_pass=0 baseline_fail=1"));
  EXPECT_FALSE(capture.contains("runner=" + outside.string()));
}

TEST_F(ExecutePhase, TheTestRunnerRunsInItsOwnFolder) {
  // The runner reads its tests beside itself: started anywhere but its folder it finds none.
  gitops::testing::write_text(
      repo_ / "scripts" / "run_tests.sh",
      "#!/bin/sh\n[ -f run_tests.sh ] && echo 'PASSED scripts/here.py::test_beside'\n");
  start({});
  env_.set("SIVO_OPERATOR_STALL_BUDGET", "5");
  log::Capture capture(false);
  (void)execute([&](operator_::execute::ExecuteInputs& in) {
    in.request = "tests/test_calc.py fails; fix calc.py. scripts/run_tests.sh shows it.";
  });
  EXPECT_TRUE(
      capture.contains("[CodeTaskTestBaseline] runner=" + (repo_ / "scripts" / "run_tests.sh").string() +
                       " baseline_pass=1 baseline_fail=0"));
}

}  // namespace
}  // namespace sivo::app
