// The direct Python file writer: the candidate read out of the model's reply, the run request
// words, and the attempt loop over stand-in ports (scripted answers, tests and runs; the real
// py_compile).
#include "operator/builder/python_project/python_file.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/builder/python_project/sandboxed_python.h"
#include "operator/code_checks/tool_checks.h"

namespace sivo::operator_::builder::python_project {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::run_awaitable;
using sivo::testing::TempDir;

json reply_of(const std::string& text) { return {{"message", {{"content", text}}}}; }

// A sandboxed script run is reported as every script check reports one.
TEST(PythonFile, ASandboxedRunIsReportedAsEveryScriptCheck) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  std::string last_thirty;
  for (int i = 71; i <= 100; ++i) last_thirty += (i > 71 ? "\n" : "") + ("line " + std::to_string(i));
  ProcessOutcome timed_out;
  timed_out.timed_out = true;
  ProcessOutcome failed;
  failed.exit_code = 1;
  failed.out = "partial\n";
  failed.err = "Traceback: boom\n";
  ProcessOutcome blank_err;
  blank_err.exit_code = 0;
  blank_err.out = "ok";
  blank_err.err = "  \n";
  ProcessOutcome long_out;
  long_out.exit_code = 0;
  long_out.out = hundred;
  const struct {
    SandboxedPython ran;
    bool passed;
    std::string output;
  } cases[] = {
      {SandboxedPython(std::string("sandbox execution is unavailable")), false,
       "[run] ERROR: could not start python3: sandbox execution is unavailable"},
      {SandboxedPython(timed_out), false,
       "[run] TIMEOUT \u2014 the script did not finish in 15s (possible infinite loop)."},
      {SandboxedPython(failed), false, "partial\n\nTraceback: boom"},
      {SandboxedPython(blank_err), true, "ok"},
      {SandboxedPython(long_out), true, last_thirty},
  };
  for (const auto& c : cases) {
    const pipeline_steps::ScriptCheck check = sandboxed_script_check(c.ran);
    EXPECT_EQ(check.passed, c.passed) << c.output;
    EXPECT_EQ(check.output, c.output);
  }
}

// A benchmark's own pytest run is reported by the benchmark check's texts: why pytest could not
// start goes to the log, not into the report; the tail is the last 20 lines of both streams.
TEST(PythonFile, ASandboxedBenchmarkRunIsReportedByTheBenchmarkTexts) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  std::string last_twenty;
  for (int i = 11; i <= 30; ++i) last_twenty += (i > 11 ? "\n" : "") + ("line " + std::to_string(i));
  ProcessOutcome timed_out;
  timed_out.timed_out = true;
  ProcessOutcome failed;
  failed.exit_code = 1;
  failed.out = "F\n";
  failed.err = "1 failed\n";
  ProcessOutcome passed;
  passed.exit_code = 0;
  passed.out = thirty;
  const struct {
    SandboxedPython ran;
    bool passed;
    std::string report;
  } cases[] = {
      {SandboxedPython(std::string("sandbox execution is unavailable")), false,
       "[benchmark-pytest] ERROR \u2014 could not start pytest."},
      {SandboxedPython(timed_out), false, "[benchmark-pytest] TIMEOUT \u2014 pytest did not finish in 45s."},
      {SandboxedPython(failed), false, "[benchmark-pytest] FAIL calc_test.py\nF\n1 failed"},
      {SandboxedPython(passed), true, "[benchmark-pytest] PASS calc_test.py\n" + last_twenty},
  };
  for (const auto& c : cases) {
    const auto [ok, report] = sandboxed_benchmark_report(c.ran, "calc_test.py");
    EXPECT_EQ(ok, c.passed) << c.report;
    EXPECT_EQ(report, c.report);
  }
}

TEST(PythonFile, TheCandidateComesFromTheReplysToolCallJsonOrFence) {
  const std::string target = "/w/fizz.py";
  struct Case {
    std::string reply;
    std::string candidate;
  };
  const Case cases[] = {
      {"```python\nprint(1)\n```", "print(1)\n"},
      // A write_file call for another path still supplies the text when none is for the target.
      {"<tool_call>{\"name\": \"write_file\", \"args\": {\"path\": \"/w/other.py\", \"content\": \"x = 1\"}}"
       "</tool_call>",
       "x = 1\n"},
      {"<tool_call>{\"name\": \"write_file\", \"args\": {\"path\": \"/w/other.py\", \"content\": \"x = 1\"}}"
       "</tool_call>\n<tool_call>{\"name\": \"write_file\", \"args\": {\"path\": \"/w/fizz.py\", "
       "\"content\": \"y = 2\"}}</tool_call>",
       "y = 2\n"},
      // A bare object with name and content, no tags.
      {"{\"name\": \"fizz.py\", \"content\": \"print('fizz')\"}", "print('fizz')\n"},
      {"   \n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(python_file_candidate(c.reply, reply_of(c.reply), target), c.candidate) << c.reply;
  EXPECT_TRUE(asks_to_run("write fizzbuzz.py and run it"));
  EXPECT_TRUE(asks_to_run("Write x.py, then show its output"));
  EXPECT_FALSE(asks_to_run("write fizzbuzz.py"));
}

class ScriptedFile final : public PythonFilePorts {
 public:
  std::deque<std::string> answers;
  std::optional<std::pair<bool, std::string>> tests;
  std::deque<ScriptRun> runs;
  std::optional<std::string> snapshot_warning;
  std::vector<json> asked;
  size_t ran = 0;
  boost::asio::awaitable<Result<json>> ask(json body) override {
    asked.push_back(body);
    const std::string text = answers.empty() ? std::string() : answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return reply_of(text);
  }
  boost::asio::awaitable<std::string> compile(fs::path file) override {
    const code_checks::CodeCheckServices checks{ProcessEnv::instance()};
    co_return code_checks::run_py_compile_check(checks, file);
  }
  boost::asio::awaitable<std::optional<std::string>> snapshot(std::string) override {
    co_return snapshot_warning;
  }
  boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> benchmark_tests(fs::path) override {
    co_return tests;
  }
  boost::asio::awaitable<ScriptRun> run(fs::path) override {
    ++ran;
    ScriptRun next = runs.empty() ? ScriptRun{true, "ok"} : runs.front();
    if (!runs.empty()) runs.pop_front();
    co_return next;
  }
  std::string prompt(size_t i) const { return asked.at(i)["messages"][1]["content"]; }
};

TEST(PythonFile, OnlySourceThatDoesSomethingCounts) {
  struct Case {
    const char* source;
    bool does_something;
  };
  const Case cases[] = {
      {"ok\n", false},
      {"None\n\n", false},
      {"# print(1)\nok  # x = 1\n", false},
      {"   \n", false},
      {"print(15)\n", true},
      {"x = 1\n", true},
      {"import sys\n", true},
      {"def f():\n    pass\n", true},
      {"class A:\n    pass\n", true},
      {"for i in range(3): pass\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(python_source_does_something(c.source), c.does_something) << c.source;

  // The fast path's writer refuses it three times and says why, writing nothing.
  TempDir dir;
  const std::string target = (dir.path() / "speech.py").string();
  ScriptedFile ports;
  ports.answers = {"ok"};
  const PythonFileOutcome out = run_awaitable(synthesize_python_file(ports, "train a model in speech.py", target, "m"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "model returned source that does nothing (no definition, import, assignment or call)");
  EXPECT_EQ(ports.asked.size(), 3u);
  EXPECT_FALSE(fs::exists(target));
}

TEST(PythonFile, WithoutAModelNothingIsAskedOrWritten) {
  TempDir dir;
  const std::string target = (dir.path() / "one.py").string();
  ScriptedFile ports;
  const PythonFileOutcome out = run_awaitable(synthesize_python_file(ports, "write one.py", target, " "));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
            "dashboard.html?tab=agents to choose a healthy model.");
  EXPECT_TRUE(ports.asked.empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST(PythonFile, EachFailedCheckIsTheNextAttemptsReason) {
  TempDir dir;
  const std::string target = (dir.path() / "fizzbuzz.py").string();
  {
    // Blank, then a syntax error, then a script that fails when run, then one that runs.
    ScriptedFile ports;
    ports.answers = {" ", "def f(:\n", "raise SystemExit(3)\n", "print(15)\n"};
    ports.runs = {{false, "Traceback: boom"}};
    const PythonFileOutcome out =
        run_awaitable(synthesize_python_file(ports, "write fizzbuzz.py and run it", target, "m"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "the script compiled but FAILED at runtime:\nTraceback: boom");
    ASSERT_EQ(ports.asked.size(), 3u);
    EXPECT_NE(
        ports.prompt(1).find("The previous candidate failed verification:\nmodel returned empty source"),
        std::string::npos);
    EXPECT_NE(ports.prompt(2).find("SyntaxError"), std::string::npos) << ports.prompt(2);
  }
  {
    ScriptedFile ports;
    ports.answers = {"print(15)\n"};
    const PythonFileOutcome ran =
        run_awaitable(synthesize_python_file(ports, "write fizzbuzz.py and run it", target, "m"));
    EXPECT_TRUE(ran.ok);
    EXPECT_NE(ran.text.find("and ran it successfully."), std::string::npos);
    EXPECT_NE(ran.text.find("Program output:\nok"), std::string::npos);
    const PythonFileOutcome plain =
        run_awaitable(synthesize_python_file(ports, "write fizzbuzz.py", target, "m"));
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(ports.ran, 1u) << "a request that does not ask to run it is not run";
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "print(15)\n");
  }
  {
    // Benchmark tests beside the file decide: red three times fails with their report.
    ScriptedFile ports;
    ports.answers = {"print(1)\n"};
    ports.tests = std::pair{false, std::string("[benchmark-pytest] FAIL fizzbuzz_test.py")};
    const PythonFileOutcome out =
        run_awaitable(synthesize_python_file(ports, "write fizzbuzz.py and run it", target, "m"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "[benchmark-pytest] FAIL fizzbuzz_test.py");
    EXPECT_EQ(ports.asked.size(), 3u);
    EXPECT_EQ(ports.ran, 0u);
  }
}

}  // namespace
// A file that cannot be written, or one that exists but cannot be snapshotted for undo, ends the
// writer at once with a reason, without a second attempt.
TEST(PythonFile, AWriteThatCannotBeMadeOrUndoneEndsAtOnce) {
  TempDir dir;
  const std::string folder = (dir.path() / "taken.py").string();
  fs::create_directories(folder);
  const std::string existing = (dir.path() / "kept.py").string();
  std::ofstream(existing) << "print('kept')\n";
  const struct {
    std::string target;
    std::optional<std::string> warning;
    std::string text;
  } cases[] = {
      {folder, std::nullopt, "could not write benchmark target: Is a directory"},
      {existing, "Undo snapshot warning: store is full",
       "Undo snapshot warning: store is full. Refusing to write benchmark target without a recoverable undo "
       "snapshot."},
  };
  for (const auto& c : cases) {
    ScriptedFile ports;
    ports.answers = {"print(1)\n"};
    ports.snapshot_warning = c.warning;
    const PythonFileOutcome out = run_awaitable(synthesize_python_file(ports, "write it", c.target, "m"));
    EXPECT_FALSE(out.ok) << c.target;
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(ports.asked.size(), 1u) << c.target;
    EXPECT_TRUE(out.changed.empty()) << c.target;
  }
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "print('kept')\n");
}

}  // namespace sivo::operator_::builder::python_project
