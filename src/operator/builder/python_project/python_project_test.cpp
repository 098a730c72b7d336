// The direct Python project build: the write order, the deterministic import repair, the file a red
// run points at, pytest's exit codes read into an outcome, and the build loop over stand-in ports
// (scripted model answers and pytest runs; the real py_compile).
#include "operator/builder/python_project/python_project.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/code_checks/tool_checks.h"

namespace sivo::operator_::builder::python_project {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline_steps::PytestOutcome;
using pipeline_steps::PytestStatus;
using sivo::testing::run_awaitable;
using sivo::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(PythonProject, LibrariesFirstEntryPointsAndTestsLast) {
  EXPECT_EQ(python_build_order({"/p/test_calc.py", "/p/main.py", "/p/calc.py", "/p/utils.py"}),
            (std::vector<std::string>{"/p/calc.py", "/p/utils.py", "/p/test_calc.py", "/p/main.py"}));
  EXPECT_EQ(
      python_build_order({"/p/App.py", "/p/shapes_test.py", "/p/runner.py", "/p/z.py", "/p/a.py"}),
      (std::vector<std::string>{"/p/z.py", "/p/a.py", "/p/App.py", "/p/shapes_test.py", "/p/runner.py"}));
  // "testing.py" is late (prefix "test") but not a pytest file.
  EXPECT_TRUE(is_late_project_file("testing.py"));
  EXPECT_FALSE(is_test_file("testing.py"));
  EXPECT_TRUE(is_test_file("Test_x.py"));
  EXPECT_TRUE(is_test_file("x_test.py"));
  EXPECT_EQ(project_module_names({"/p/calc.py", "/p/test_calc.py", "utils.py"}),
            (std::vector<std::string>{"calc", "utils"}));
}

TEST(PythonProject, ACrossFileImportMovesToTheModuleThatDefinesTheName) {
  const std::vector<ProjectFile> files = {
      {"utils.py", "def load():\n    return 1\n"},
      {"shapes.py", "def parse(text):\n    return text\n"},
      {"main.py", "import sys\n  from utils import load, parse\nprint(load())\n"},
  };
  struct Case {
    std::string output;
    std::optional<std::pair<std::string, std::string>> fix;
  };
  const Case cases[] = {
      {"ImportError: cannot import name 'parse' from 'utils' (/p/utils.py)",
       std::pair{
           std::string("main.py"),
           std::string("import sys\nfrom utils import load\nfrom shapes import parse\nprint(load())\n")}},
      // Defined nowhere else, or no quote after the name: nothing to move.
      {"ImportError: cannot import name 'missing' from 'utils'", std::nullopt},
      {"ImportError: cannot import name 'parse'", std::nullopt},
      {"AssertionError: assert 1 == 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cross_file_import_fix(c.output, files), c.fix) << c.output;
  // The only imported name: the line becomes the import from the defining module alone.
  const std::vector<ProjectFile> single = {{"shapes.py", "class parse:\n    pass\n"},
                                           {"main.py", "from utils import (parse)\n"}};
  EXPECT_EQ(cross_file_import_fix("cannot import name 'parse' from 'utils'", single),
            (std::pair{std::string("main.py"), std::string("from shapes import parse\n")}));
}

TEST(PythonProject, TheFileARedRunPointsAt) {
  const std::vector<ProjectFile> files = {{"calc.py", ""}, {"test_calc.py", ""}, {"main.py", ""}};
  EXPECT_EQ(
      fix_target(
          "calc.py:7: in add\nFAILED test_calc.py::test_add - assert 1 == 2\n  /p/test_calc.py:3: error",
          files),
      "test_calc.py");
  EXPECT_EQ(fix_target("E   File \"/tmp/p/calc.py:7\"\n", files), "calc.py");
  EXPECT_EQ(fix_target("/usr/lib/python3/x.py:3: boom", files), "test_calc.py");
  EXPECT_EQ(fix_target("boom", {{"calc.py", ""}}), std::nullopt);
}

TEST(PythonProject, PytestStatusComesFromItsExitCode) {
  struct Case {
    std::optional<ProcessOutcome> ran;
    PytestStatus status;
  };
  auto exit_with = [](int code, std::string out) {
    ProcessOutcome o;
    o.exit_code = code;
    o.out = std::move(out);
    return std::optional<ProcessOutcome>(o);
  };
  ProcessOutcome timed;
  timed.timed_out = true;
  const Case cases[] = {
      // Words never decide: "failed" in a passing run's output is still a pass.
      {exit_with(0, "1 passed, test_failed_case ok"), PytestStatus::passed},
      {exit_with(1, "1 failed"), PytestStatus::failed},
      {exit_with(2, "ERROR collecting"), PytestStatus::failed},
      {exit_with(5, "no tests ran"), PytestStatus::failed},
      {exit_with(1, "/usr/bin/python3: No module named pytest"), PytestStatus::not_run},
      {exit_with(4, "usage error"), PytestStatus::not_run},
      {timed, PytestStatus::not_run},
      {std::nullopt, PytestStatus::not_run},
  };
  for (const auto& c : cases) EXPECT_EQ(pytest_outcome_of(c.ran, "no bwrap").status, c.status);
}

// The build's ports: scripted model answers keyed by the file the request asks for, scripted
// pytest outcomes, and the real py_compile.
class ScriptedPorts final : public PythonProjectPorts {
 public:
  std::map<std::string, std::deque<std::string>> answers;  // by "ONLY the file: <name>" / "file: <name>"
  std::deque<PytestOutcome> runs;
  std::vector<json> asked;
  size_t pytest_runs = 0;

  std::vector<json> reviews;  // the self-review's and the skill note's requests
  std::string review_answer = "OK";
  bool fail_fixes = false;
  size_t failed_fixes = 0;
  // The closing note the model gives (none: its call fails) and the requests for it.
  std::optional<std::string> note_answer;
  std::vector<json> notes;

  boost::asio::awaitable<Result<json>> ask(json body) override {
    const std::string system = body["messages"][0]["content"];
    if (system.starts_with("You are Sivo, a friendly local AI assistant talking to the user")) {
      notes.push_back(body);
      if (!note_answer) co_return fail("no note on this lane");
      co_return json{{"message", {{"content", *note_answer}}}};
    }
    if (system.starts_with("You review whether") || system.starts_with("You write ONE concise")) {
      reviews.push_back(body);
      co_return json{{"message", {{"content", review_answer}}}};
    }
    asked.push_back(body);
    if (fail_fixes && body["messages"][1]["content"].get<std::string>().starts_with("Task: ")) {
      ++failed_fixes;
      co_return fail("lane down");
    }
    const std::string user = body["messages"][1]["content"];
    for (auto& [name, queue] : answers) {
      const bool fix = user.starts_with("Task: ");
      const std::string marker = fix ? "contents of the file: " + name : "Now write ONLY the file: " + name;
      if (user.find(marker) == std::string::npos || queue.empty()) continue;
      std::string text = queue.front();
      if (queue.size() > 1) queue.pop_front();
      co_return json{{"message", {{"content", text}}}};
    }
    co_return fail("no scripted answer");
  }
  boost::asio::awaitable<std::string> compile(fs::path file) override {
    const code_checks::CodeCheckServices checks{ProcessEnv::instance()};
    co_return code_checks::run_py_compile_check(checks, file);
  }
  boost::asio::awaitable<PytestOutcome> pytest(fs::path) override {
    ++pytest_runs;
    if (runs.empty()) co_return PytestOutcome{PytestStatus::passed, "1 passed"};
    PytestOutcome next = runs.front();
    runs.pop_front();
    co_return next;
  }
  boost::asio::awaitable<std::optional<std::string>> snapshot(std::string) override {
    co_return std::nullopt;
  }

  size_t asks_for(const std::string& name) const {
    size_t n = 0;
    for (const auto& b : asked)
      if (b["messages"][1]["content"].get<std::string>().find("ONLY the file: " + name) != std::string::npos)
        ++n;
    return n;
  }
};

constexpr const char* kCalc = "def add(a, b):\n    return a + b\n";
constexpr const char* kTest = "from calc import add\n\ndef test_add():\n    assert add(2, 3) == 5\n";

struct Project {
  TempDir dir;
  std::vector<std::string> files = {(dir.path() / "test_calc.py").string(),
                                    (dir.path() / "calc.py").string()};
  PythonProjectRequest request() const {
    return {.request = "Create calc.py with add(a, b) and test_calc.py testing add(2, 3) == 5",
            .files = files,
            .todo = {},
            .model = "m",
            .progress_record = dir.path() / "record" / "r.json"};
  }
};

TEST(PythonProject, EachFileSeesTheAcceptedOnesAndATestFileMustHoldTests) {
  Project p;
  ScriptedPorts ports;
  ports.answers["calc.py"] = {std::string("```python\n") + kCalc + "```"};
  ports.answers["test_calc.py"] = {"from calc import add\n", "def broken(:\n", kTest};
  const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, p.request()));
  ASSERT_TRUE(out.completed) << out.text;
  EXPECT_EQ(out.text, "Created 2 file(s): calc.py, test_calc.py. All tests pass.");
  EXPECT_TRUE(out.notes.empty());
  EXPECT_EQ(read(p.dir.path() / "calc.py"), kCalc);
  EXPECT_EQ(read(p.dir.path() / "test_calc.py"), kTest);
  ASSERT_EQ(ports.asked.size(), 4u);
  const std::string first_test = ports.asked[1]["messages"][1]["content"];
  EXPECT_NE(
      first_test.find("Already written files (use these exact names/signatures):\n\n# calc.py\n```python\n" +
                      std::string(kCalc)),
      std::string::npos);
  EXPECT_NE(first_test.find("This is the TEST file."), std::string::npos);
  // The test file is told not to invent assertions the task does not state, and how a function
  // that must fail twice before it succeeds is written.
  EXPECT_NE(first_test.find("Do not invent extra assertions (such as dedupe([1,2,1,2,1])==[1,2], or that a "
                            "peek() after popping every item raises)."),
            std::string::npos);
  EXPECT_NE(first_test.find("A test function that is meant to fail twice and then succeed keeps a counter "
                            "and eventually returns a value."),
            std::string::npos);
  EXPECT_EQ(ports.asked[0]["options"]["temperature"], 0.1);
  // The import-only test file is sent back with the reason; the one that does not compile with
  // the compiler's report.
  const std::string second = ports.asked[2]["messages"][1]["content"];
  EXPECT_NE(second.find("The previous attempt failed verification:\ntest_calc.py has NO test functions"),
            std::string::npos);
  EXPECT_EQ(ports.asked[2]["options"]["temperature"], 0.2);
  const std::string third = ports.asked[3]["messages"][1]["content"];
  EXPECT_NE(third.find("SyntaxError"), std::string::npos) << third;
  EXPECT_EQ(ports.pytest_runs, 1u);
  ASSERT_EQ(ports.reviews.size(), 1u)
      << "a green project is reviewed; without a skills folder no note is asked";
  EXPECT_NE(ports.reviews[0]["messages"][1]["content"].get<std::string>().find("\n# calc.py\n" +
                                                                               std::string(kCalc)),
            std::string::npos);
}

// An answer is read for the file however the model wrote it: a fenced block among prose, or a
// write_file call that carries the file.
TEST(PythonProject, TheFileIsTakenFromProseAroundAFenceOrFromAWriteFileCall) {
  Project p;
  ScriptedPorts ports;
  ports.answers["calc.py"] = {std::string("Here is calc.py:\n```python\n") + kCalc + "```\nThat is all."};
  ports.answers["test_calc.py"] = {
      "<tool_call>" +
      json{{"name", "write_file"}, {"args", {{"path", (p.dir.path() / "test_calc.py").string()}, {"content", kTest}}}}
          .dump() +
      "</tool_call>"};
  const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, p.request()));
  ASSERT_TRUE(out.completed) << out.text;
  EXPECT_EQ(read(p.dir.path() / "calc.py"), kCalc);
  EXPECT_EQ(read(p.dir.path() / "test_calc.py"), kTest);
  EXPECT_EQ(ports.asked.size(), 2u) << "each file on its first answer";
}

TEST(PythonProject, AGreenProjectsReplyIsTheModelsNoteWhenItIsPlainProse) {
  struct Case {
    const char* what;
    std::optional<std::string> note;
    std::string review;
    std::string text;
  };
  const Case cases[] = {
      {"prose", " I wrote calc.py with add() and test_calc.py to prove it; the tests pass.\n", "OK",
       "I wrote calc.py with add() and test_calc.py to prove it; the tests pass."},
      {"prose and a review gap", "I wrote calc.py and its tests.", "GAP: no subtraction",
       "I wrote calc.py and its tests.\n\n⚠ Self-review: no subtraction"},
      {"a JSON object", "{\"note\": \"done\"}", "OK", "Created 2 file(s): calc.py, test_calc.py. All tests pass."},
      {"a tool call", "Done <tool_call>{}</tool_call>", "OK",
       "Created 2 file(s): calc.py, test_calc.py. All tests pass."},
      {"a failed call", std::nullopt, "OK", "Created 2 file(s): calc.py, test_calc.py. All tests pass."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    ScriptedPorts ports;
    ports.answers["calc.py"] = {kCalc};
    ports.answers["test_calc.py"] = {kTest};
    ports.note_answer = c.note;
    ports.review_answer = c.review;
    const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, p.request()));
    ASSERT_TRUE(out.completed) << out.text;
    EXPECT_EQ(out.text, c.text);
    ASSERT_EQ(ports.notes.size(), 1u);
    EXPECT_EQ(ports.notes[0]["messages"][1]["content"],
              "Task: " + p.request().request +
                  "\n\nResult details: created: calc.py, test_calc.py All tests pass.\n\nNow explain warmly in 1-2 "
                  "sentences.");
  }
}

TEST(PythonProject, AReviewGapIsAWarningAndAReplyLineAndAGreenOneBecomesASkillNote) {
  Project p;
  ScriptedPorts ports;
  ports.answers["calc.py"] = {kCalc};
  ports.answers["test_calc.py"] = {kTest};
  ports.review_answer = "GAP: subtract_numbers is missing";
  PythonProjectRequest request = p.request();
  request.skills_dir = p.dir.path() / "skills";
  const PythonProjectOutcome flagged = run_awaitable(generate_python_project(ports, request));
  ASSERT_TRUE(flagged.completed);
  EXPECT_EQ(flagged.notes, std::vector<std::string>{
                               "Self-review flagged a possible intent gap: subtract_numbers is missing"});
  EXPECT_TRUE(flagged.text.ends_with("All tests pass.\n\n⚠ Self-review: subtract_numbers is missing"))
      << flagged.text;
  EXPECT_EQ(python_route_result(flagged).status, "done");
  EXPECT_FALSE(fs::exists(request.skills_dir));

  ScriptedPorts green;
  green.review_answer = "OK";
  const PythonProjectOutcome clean = run_awaitable(generate_python_project(green, request));
  ASSERT_TRUE(clean.completed);
  // The review, then the note's request; the note ("OK") is no note, so nothing is written.
  ASSERT_EQ(green.reviews.size(), 2u);
  EXPECT_NE(
      green.reviews[1]["messages"][1]["content"].get<std::string>().find(
          "What worked: Built a multi-file project (calc.py, test_calc.py) file-by-file with shared context; "
          "verified with pytest. All tests pass."),
      std::string::npos);
  EXPECT_TRUE(fs::is_empty(request.skills_dir));
}

TEST(PythonProject, AFileThatNeverComesFailsTheBuildWithItsLastReason) {
  Project p;
  ScriptedPorts ports;
  ports.answers["calc.py"] = {"   \n"};
  const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, p.request()));
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(out.text, "model returned empty source");
  EXPECT_EQ(ports.asks_for("calc.py"), 3u);
  EXPECT_EQ(ports.asks_for("test_calc.py"), 0u);
  const OperatorResult result = python_route_result(out);
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.iterations, 1u);
  EXPECT_TRUE(result.summary.starts_with(
      "the project did not reach a verified-working state; the files written so far are preserved, so a "
      "re-run continues from here\n- "))
      << result.summary;
  EXPECT_NE(
      result.summary.find("Could not produce a fully working, verified build: model returned empty source"),
      std::string::npos);
}

// Without a model nothing is asked or written, and the build says where to choose one.
TEST(PythonProject, WithoutAModelTheBuildSaysWhereToChooseOne) {
  Project p;
  ScriptedPorts ports;
  PythonProjectRequest request = p.request();
  request.model = "  ";
  const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, request));
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(out.text,
            "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
            "dashboard.html?tab=agents to choose a healthy model.");
  EXPECT_EQ(ports.asks_for("calc.py"), 0u);
}

TEST(PythonProject, OnlyThisRequestsUnchangedCompilingFilesAreResumed) {
  Project p;
  // A file of someone else's already there is not taken for finished work.
  put(p.dir.path() / "calc.py", "def add(a, b):\n    return 0  # not ours\n");
  ScriptedPorts ports;
  ports.answers["calc.py"] = {kCalc};
  ports.answers["test_calc.py"] = {kTest};
  ASSERT_TRUE(run_awaitable(generate_python_project(ports, p.request())).completed);
  EXPECT_EQ(ports.asks_for("calc.py"), 1u);
  EXPECT_EQ(read(p.dir.path() / "calc.py"), kCalc);

  // The same request again: both files are this request's, unchanged and compiling.
  ScriptedPorts again;
  const PythonProjectOutcome resumed = run_awaitable(generate_python_project(again, p.request()));
  ASSERT_TRUE(resumed.completed) << resumed.text;
  EXPECT_TRUE(again.asked.empty());
  EXPECT_EQ(resumed.changed.size(), 2u);

  // Changed since, broken, or another request: written anew.
  put(p.dir.path() / "test_calc.py", "def test_add(:\n    pass\n");
  put(p.dir.path() / "calc.py", "def add(a, b):\n    return a - b\n");
  ScriptedPorts third;
  third.answers["calc.py"] = {kCalc};
  third.answers["test_calc.py"] = {kTest};
  ASSERT_TRUE(run_awaitable(generate_python_project(third, p.request())).completed);
  EXPECT_EQ(third.asks_for("calc.py"), 1u);
  EXPECT_EQ(third.asks_for("test_calc.py"), 1u);
  PythonProjectRequest other = p.request();
  other.progress_record = p.dir.path() / "record" / "other.json";
  ScriptedPorts fourth;
  fourth.answers["calc.py"] = {kCalc};
  fourth.answers["test_calc.py"] = {kTest};
  ASSERT_TRUE(run_awaitable(generate_python_project(fourth, other)).completed);
  EXPECT_EQ(fourth.asks_for("calc.py"), 1u);
}

TEST(PythonProject, RedRunsAreRepairedByImportMoveOrModelAndStayRedAfterThree) {
  {
    // An import moved without the model, then green.
    TempDir dir;
    ScriptedPorts ports;
    ports.answers["utils.py"] = {"def load():\n    return 1\n"};
    ports.answers["shapes.py"] = {"def parse(t):\n    return t\n"};
    ports.answers["test_shapes.py"] = {
        "from utils import load, parse\n\ndef test_parse():\n    assert parse(1) == 1\n"};
    ports.runs = {
        {PytestStatus::failed, "ImportError: cannot import name 'parse' from 'utils' (/x/utils.py)"}};
    const std::vector<std::string> files = {(dir.path() / "utils.py").string(),
                                            (dir.path() / "shapes.py").string(),
                                            (dir.path() / "test_shapes.py").string()};
    const PythonProjectOutcome out = run_awaitable(generate_python_project(
        ports, {.request = "Create utils.py, shapes.py and test_shapes.py", .files = files, .model = "m"}));
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(ports.asked.size(), 3u) << "no model call for the import move";
    EXPECT_EQ(ports.pytest_runs, 2u);
    EXPECT_EQ(
        read(dir.path() / "test_shapes.py"),
        "from utils import load\nfrom shapes import parse\n\ndef test_parse():\n    assert parse(1) == 1\n");
    EXPECT_EQ(python_route_result(out).status, "done");
  }
  {
    // Red three times: the model rewrites the file the output names, and the build ends incomplete.
    Project p;
    ScriptedPorts ports;
    ports.answers["calc.py"] = {kCalc};
    ports.answers["test_calc.py"] = {kTest};
    const PytestOutcome red{PytestStatus::failed, "FAILED test_calc.py::test_add - assert 5 == 6"};
    ports.runs = {red, red, red};
    const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, p.request()));
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(ports.pytest_runs, 3u);
    ASSERT_EQ(ports.asked.size(), 4u);
    const std::string fix = ports.asked[2]["messages"][1]["content"];
    EXPECT_TRUE(fix.starts_with("Task: ")) << fix;
    EXPECT_NE(fix.find("Note: test_calc.py is the TEST file."), std::string::npos);
    EXPECT_NE(out.text.find(" Tests still failing after fix attempts: FAILED test_calc.py::test_add"),
              std::string::npos);
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_EQ(out.notes[0],
              "Tests are FAILING - the generated code does not pass pytest: FAILED test_calc.py::test_add - "
              "assert 5 == 6");
    EXPECT_EQ(python_route_result(out).status, "incomplete");
  }
  {
    // A fix the model answers with nothing stops the runs at once.
    Project p;
    ScriptedPorts ports;
    ports.answers["calc.py"] = {kCalc};
    ports.answers["test_calc.py"] = {kTest, ""};  // the write, then the fix's empty answer
    ports.runs = {{PytestStatus::failed, "FAILED test_calc.py::test_add"}};
    const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, p.request()));
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(ports.pytest_runs, 1u);
  }
  {
    // A fix request that fails is sent once more after the pause; a second failure stops the runs.
    Project p;
    ScriptedPorts ports;
    ports.answers["calc.py"] = {kCalc};
    ports.answers["test_calc.py"] = {kTest};
    ports.fail_fixes = true;
    ports.runs = {{PytestStatus::failed, "FAILED test_calc.py::test_add"}};
    PythonProjectRequest request = p.request();
    request.fix_retry_pause = std::chrono::milliseconds(1);
    const PythonProjectOutcome out = run_awaitable(generate_python_project(ports, request));
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(ports.failed_fixes, 2u);
    EXPECT_EQ(ports.pytest_runs, 1u);
    EXPECT_EQ(python_route_result(out).status, "incomplete");
  }
}

TEST(PythonProject, ALongFailureIsCutInTheRunsNote) {
  const PythonProjectOutcome failed{
      .completed = false, .text = std::string(500, 'x'), .changed = {"/p/a.py"}};
  const OperatorResult result = python_route_result(failed);
  EXPECT_TRUE(result.summary.ends_with("verified build: " + std::string(200, 'x'))) << result.summary;
  EXPECT_EQ(result.summary.find(std::string(201, 'x')), std::string::npos);
  EXPECT_EQ(result.files_changed, std::vector<std::string>{"/p/a.py"});
  const PythonProjectOutcome warned{.completed = true, .text = "Created", .notes = {"Self-review flagged x"}};
  EXPECT_EQ(python_route_result(warned).status, "done");
}

}  // namespace
}  // namespace sivo::operator_::builder::python_project
