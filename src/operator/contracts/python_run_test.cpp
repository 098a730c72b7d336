// The one runner of model-written Python after a run: each end of a sandboxed child as the
// runner's outcome, each outcome as a probe's verdict, and the real interpreter in the run
// account's sandbox: it writes only its folder, sees no network, and a cancel ends it and what it
// started at once.
#include "operator/contracts/python_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_test_node.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SandboxNode;
using testing::sandbox_runs_here;

TEST(PythonRun, EachEndOfASandboxedChildIsAnOutcome) {
  ProcessOutcome cancelled{.cancelled = true};
  ProcessOutcome late{.timed_out = true};
  ProcessOutcome killed{.exit_code = -1, .signal = 9, .out = "half"};
  ProcessOutcome failed{.exit_code = 3, .out = "o\xff", .err = "e"};
  ProcessOutcome ok{.exit_code = 0, .out = "42\n"};
  const PythonRunOutcome stopped = python_outcome_of(cancelled);
  const auto* error = std::get_if<PythonRunError>(&stopped);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(std::get<std::string>(*error).starts_with("Running Python")) << std::get<std::string>(*error);
  EXPECT_TRUE(std::holds_alternative<PythonTimedOut>(std::get<PythonRunError>(python_outcome_of(late))));
  const auto by_signal = std::get<PythonRunOutput>(python_outcome_of(killed));
  EXPECT_FALSE(by_signal.exit_code.has_value());
  EXPECT_FALSE(by_signal.success);
  const auto exited = std::get<PythonRunOutput>(python_outcome_of(failed));
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.stdout_text, "o\xef\xbf\xbd");
  EXPECT_EQ(exited.stderr_text, "e");
  EXPECT_TRUE(std::get<PythonRunOutput>(python_outcome_of(ok)).success);
}

PythonRunOutput finished(int code, std::string out, std::string err = "") {
  return PythonRunOutput{std::move(out), std::move(err), code, code == 0};
}

TEST(PythonRun, AProbesVerdictOfEachOutcome) {
  using Kind = ProbeVerdict::Kind;
  struct Case {
    const char* name;
    PythonRunOutcome outcome;
    Kind kind;
    size_t detail_chars;
  };
  const Case cases[] = {
      {"passed", finished(0, "ok"), Kind::pass, 0},
      {"nothing to test", finished(2, "no module"), Kind::inconclusive, 0},
      {"does not parse", finished(1, "", "  File x\nSyntaxError: '(' was never closed"), Kind::inconclusive, 0},
      {"does not indent", finished(1, "IndentationError: expected"), Kind::inconclusive, 0},
      {"failed", finished(1, "  " + std::string(1000, 'a') + "  "), Kind::fail, 400},
      {"failed silently", finished(1, ""), Kind::fail, 0},
      {"no interpreter", PythonRunError(std::string("missing")), Kind::inconclusive, 0},
      {"timed out", PythonRunError(PythonTimedOut{}), Kind::inconclusive, 0},
  };
  for (const auto& c : cases) {
    const ProbeVerdict v = probe_verdict_of(c.outcome);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.detail.size(), c.detail_chars) << c.name;
  }
}

TEST(PythonRun, ModelWrittenCodeWritesOnlyItsFolderAndReachesNoNetwork) {
  if (!sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  SandboxNode n;
  const fs::path work = n.dir.path() / "work";
  const fs::path beside = n.dir.path() / "beside";
  fs::create_directories(work);
  fs::create_directories(beside);
  const std::string script =
      "import socket, sys\n"
      "open('made.txt', 'w').write('yes')\n"
      "try:\n"
      "    open(sys.argv[1] + '/escaped.txt', 'w').write('no')\n"
      "    print('wrote outside')\n"
      "except OSError:\n"
      "    print('outside refused')\n"
      "try:\n"
      "    socket.create_connection(('1.1.1.1', 53), timeout=2)\n"
      "    print('network')\n"
      "except OSError:\n"
      "    print('no network')\n"
      "print(open(sys.argv[2]).read() if __import__('os').path.exists(sys.argv[2]) else 'no database')\n";
  ContractRun contract = n.contract();
  const PythonRunOutcome outcome = sivo::testing::run_awaitable(run_python_async(
      contract, PythonRun{.args = {"-c", script, beside.string(), (n.dir.path() / "data" / "sivora.db").string()},
                          .folder = work}));
  const auto* out = std::get_if<PythonRunOutput>(&outcome);
  ASSERT_NE(out, nullptr) << describe_python_run_error(outcome);
  EXPECT_TRUE(out->success) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "outside refused\nno network\nno database\n");
  EXPECT_EQ(read_whole_file(work / "made.txt"), "yes");
  EXPECT_FALSE(fs::exists(beside / "escaped.txt"));

  // The compile check sees the folder read-only and writes nothing beside the file.
  std::ofstream(work / "bad.py") << "def f(:\n";
  std::ofstream(work / "good.py") << "x = 1\n";
  EXPECT_TRUE(compiles(sivo::testing::run_awaitable(run_py_compile_check(contract, work / "good.py"))));
  const std::string bad = sivo::testing::run_awaitable(run_py_compile_check(contract, work / "bad.py"));
  EXPECT_FALSE(compiles(bad));
  EXPECT_NE(bad.find("SYNTAX ERROR"), std::string::npos) << bad;
  EXPECT_FALSE(fs::exists(work / "__pycache__"));
}

TEST(PythonRun, ACancelEndsTheChildAndWhatItStartedAtOnce) {
  if (!sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  SandboxNode n;
  const fs::path work = n.dir.path() / "work";
  fs::create_directories(work);
  // The child starts a grandchild that would outlive it, then both sleep.
  // Both carry the test's own folder name, so only this test's processes are looked for.
  const std::string marker = "time.sleep(60)  # " + n.dir.path().filename().string();
  const std::string script = "import subprocess, sys, time\n"
                             "subprocess.Popen([sys.executable, '-c', 'import time; " + marker + "'])\n"
                             "open('started', 'w').write('yes')\n" + marker + "\n";
  ContractRun contract = n.contract();
  std::thread canceller([&] {
    for (int i = 0; i < 200 && !fs::exists(work / "started"); ++i) std::this_thread::sleep_for(25ms);
    n.run->cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const PythonRunOutcome outcome = sivo::testing::run_awaitable(
      run_python_async(contract, PythonRun{.args = {"-c", script}, .folder = work, .limit = 30s}));
  canceller.join();
  ASSERT_TRUE(fs::exists(work / "started"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  const auto* error = std::get_if<PythonRunError>(&outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::get<std::string>(*error).find("cancelled"), std::string::npos);
  // Nothing of it is left: no process has the sleeper's command line.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = read_whole_file(entry.path() / "cmdline").value_or("");
    EXPECT_EQ(cmdline.find(marker), std::string::npos) << entry.path();
  }
  // A cancelled run starts no further child.
  const PythonRunOutcome after = sivo::testing::run_awaitable(
      run_python_async(contract, PythonRun{.args = {"-c", "print(1)"}, .folder = work}));
  EXPECT_TRUE(std::holds_alternative<PythonRunError>(after));
}

}  // namespace
}  // namespace sivo::operator_::contracts
