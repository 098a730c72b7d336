// The one-file fix loop on real files, with its Python children in the node's real sandbox: what
// each attempt asks the model, one undo snapshot per fix, the silent answer gates, and the file
// put back byte for byte with its modification time on every way a fix ends without success.
#include "operator/builder/single_file_fix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/installed.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "gitops/gitops.h"
#include "operator/run/run_context.h"
#include "operator/testing/git_says.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBuggy = "def add(a, b):\n    return a - b\n";
constexpr const char* kRight = "def add(a, b):\n    return a + b\n";
constexpr const char* kWrong = "def add(a, b):\n    return a * b\n";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void put(const fs::path& p, std::string_view body) { std::ofstream(p, std::ios::binary) << body; }

constexpr const char* kNoteSystemStart = "You are Sivo, a friendly local AI assistant talking to the user";

// An answer, or a failed call.
struct Answer {
  std::optional<std::string> content;
};

struct FixBench : ::testing::Test {
  sivo::testing::TempDir dir;
  MapEnv env;
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  std::vector<Answer> answers;
  std::vector<json> asked;
  // The closing note the model gives (none: its call fails) and the requests for it.
  std::optional<std::string> note;
  std::vector<json> notes_asked;
  int snapshots = 0;
  std::string snapshot_line = "Undo snapshot saved for 1 file(s), depth=1";
  std::vector<json> events;
  VerifiedCommands verified;

  void SetUp() override {
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.set("SIVO_PYTHON", "/usr/bin/python3");
    fs::create_directories(dir.path() / "data");
    sandbox =
        std::make_unique<sandbox::ShellSandbox>(env, dir.path() / "data", (dir.path() / "home").string());
  }

  // The bench's ports: scripted answers and notes, the real sandbox, a counted undo snapshot, and
  // the events kept.
  class BenchPorts final : public FixPorts {
   public:
    BenchPorts(FixBench& bench, std::string model) : bench_(bench), model_(std::move(model)) {}
    const Env& env() const override { return bench_.env; }
    std::string model() const override { return model_; }
    boost::asio::awaitable<Result<json>> call_model(json body) override {
      // The closing note's request is answered apart from the fix attempts.
      if (body["messages"][0]["content"].get<std::string>().starts_with(kNoteSystemStart)) {
        bench_.notes_asked.push_back(body);
        if (!bench_.note) co_return fail("no note on this lane");
        co_return json{{"message", {{"role", "assistant"}, {"content", *bench_.note}}}};
      }
      bench_.asked.push_back(body);
      const size_t at = std::min(bench_.asked.size(), bench_.answers.size()) - 1;
      if (!bench_.answers[at].content) co_return fail("the lane is gone");
      co_return json{{"message", {{"role", "assistant"}, {"content", *bench_.answers[at].content}}}};
    }
    boost::asio::awaitable<PythonChildRun> run_python(fs::path folder, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit) override {
      co_return run_python_in_sandbox(*bench_.sandbox, bench_.env, 1, folder, args, limit);
    }
    boost::asio::awaitable<std::optional<std::string>> undo_snapshot(std::vector<std::string>) override {
      ++bench_.snapshots;
      co_return bench_.snapshot_line;
    }
    void emit(json e) override { bench_.events.push_back(std::move(e)); }
    VerifiedCommands* verified_commands() override { return &bench_.verified; }

   private:
    FixBench& bench_;
    std::string model_;
  };

  FixOutcome fix(const fs::path& path, std::string instruction, std::string model = "scripted") {
    BenchPorts ports(*this, std::move(model));
    return sivo::testing::run_awaitable(
        fix_single_file(FixRequest{std::move(instruction), path.string()}, ports));
  }

  bool sandbox_runs() {
    const PythonChildRun probe =
        run_python_in_sandbox(*sandbox, env, 1, dir.path(), {"-c", "print(1)"}, std::chrono::seconds(20));
    return !probe.start_error && probe.exit_code == 0;
  }
};

TEST_F(FixBench, EachAttemptStartsFromTheBaselineBehindOneSnapshot) {
  SIVO_SKIP_UNLESS_INSTALLED(sandbox_runs()) << sandbox->unavailable_reason();
  const fs::path calc = dir.path() / "calc.py";
  put(calc, kBuggy);
  put(dir.path() / "test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  answers = {{kWrong}, {kWrong}, {kRight}};
  const FixOutcome out = fix(calc, "make add add its arguments");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message,
            "Fixed calc.py. Syntax OK. Impacted test sweep passed: `python3 -m pytest -q test_calc.py`.");
  EXPECT_EQ(read(calc), kRight);
  EXPECT_EQ(out.changed, std::vector<std::string>{calc.string()});
  EXPECT_EQ(snapshots, 1) << "three writes, one snapshot of the file as it was found";
  ASSERT_EQ(asked.size(), 3u);
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i]["options"]["temperature"], i == 0 ? 0.1 : 0.25);
    EXPECT_EQ(asked[i]["options"]["num_predict"], 2048);
    EXPECT_EQ(asked[i]["tools"], json::array());
    EXPECT_EQ(asked[i]["tool_choice"], "none");
    // Every attempt shows the file as it was found, never the last candidate.
    EXPECT_NE(asked[i]["messages"][1]["content"].get<std::string>().find(kBuggy), std::string::npos);
  }
  // The second failure of the same kind escalates the rewrite.
  EXPECT_NE(asked[2]["messages"][1]["content"].get<std::string>().find(
                "ESCALATION: the same single-file fix failure"),
            std::string::npos);
  EXPECT_EQ(asked[1]["messages"][1]["content"].get<std::string>().find("ESCALATION"), std::string::npos);
}

// The commands that proved a kept fix green join the run's verified commands: the impacted sweep's,
// then the local suite's when the instruction asks for the tests.
TEST_F(FixBench, AGreenSweepAndSuiteJoinTheRunsVerifiedCommands) {
  SIVO_SKIP_UNLESS_INSTALLED(sandbox_runs()) << sandbox->unavailable_reason();
  const fs::path calc = dir.path() / "calc.py";
  put(calc, kBuggy);
  put(dir.path() / "test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  answers = {{kWrong}, {kRight}};
  const FixOutcome out = fix(calc, "fix add so the tests pass");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(verified.snapshot(), (std::vector<std::string>{"python3 -m pytest -q test_calc.py", "python3 -m pytest -q"}))
      << "the red first attempt verified nothing";
}

TEST_F(FixBench, EveryEndingWithoutSuccessPutsTheFileBackWithItsTime) {
  SIVO_SKIP_UNLESS_INSTALLED(sandbox_runs()) << sandbox->unavailable_reason();
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"the model goes away after a write",
       {{kWrong}, {std::nullopt}},
       "single-file fix model call failed: the lane is gone"},
      {"tests that cannot run",
       {{"def plus(a, b):\n    return a + b\n"}},
       "the impacted test sweep could not reach a verdict for calc.py (python3 -m pytest -q test_calc.py):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path calc = dir.path() / "calc.py";
    put(calc, kBuggy);
    put(dir.path() / "test_calc.py",
        "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    const auto old =
        fs::file_time_type::clock::now() - std::chrono::hours(9000) + std::chrono::nanoseconds(987654321);
    fs::last_write_time(calc, old);
    answers = c.answers;
    asked.clear();
    const FixOutcome out = fix(calc, "make add add its arguments");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.message.starts_with(c.message_start)) << out.message;
    EXPECT_EQ(read(calc), kBuggy);
    EXPECT_EQ(fs::last_write_time(calc), old);
    EXPECT_TRUE(out.changed.empty());
  }
}

TEST_F(FixBench, AKeptFixLeadsWithTheModelsNoteOnlyWhenItIsPlainProse) {
  SIVO_SKIP_UNLESS_INSTALLED(sandbox_runs()) << sandbox->unavailable_reason();
  struct Case {
    const char* what;
    std::optional<std::string> note;
    std::string lead;  // what the reply opens with before the fix's own wording
  };
  const Case cases[] = {
      {"prose", "  I made add() in calc.py return a + b, so test_add passes again.\n",
       "I made add() in calc.py return a + b, so test_add passes again.\n\n"},
      {"a JSON object", "{\"note\": \"fixed\"}", ""},
      {"a tool call", "Fixed it. <tool_call>{\"name\":\"bash\"}</tool_call>", ""},
      {"a failed call", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.path() / ("case-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    const fs::path calc = folder / "calc.py";
    put(calc, kBuggy);
    put(folder / "test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    answers = {{kRight}};
    asked.clear();
    notes_asked.clear();
    note = c.note;
    const FixOutcome out = fix(calc, "make add add its arguments");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, c.lead + "Fixed calc.py. Syntax OK. Impacted test sweep passed: `python3 -m pytest -q "
                                    "test_calc.py`.");
    // One note asked for, once the edit passed its checks, with the instruction and the change as a diff.
    ASSERT_EQ(notes_asked.size(), 1u);
    const std::string user = notes_asked[0]["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Task: make add add its arguments\n\nResult details: edited: calc.py\nthe change:\n"))
        << user;
    EXPECT_NE(user.find("+     return a + b"), std::string::npos) << user;
    EXPECT_NE(user.find("-     return a - b"), std::string::npos) << user;
  }
  // A fix that is not kept asks for no note.
  const fs::path calc = dir.path() / "calc.py";
  put(calc, kBuggy);
  put(dir.path() / "test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  answers = {{std::nullopt}};
  notes_asked.clear();
  note = "I fixed it.";
  EXPECT_FALSE(fix(calc, "make add add its arguments").ok);
  EXPECT_TRUE(notes_asked.empty());
}

// The reply is read as the other whole-file writers read theirs: a write_file call's content is
// the file, and in Python only assertion lines the file did not hold before are rewritten.
TEST_F(FixBench, AReplyIsReadWithTheFileAsItWasFoundAsTheBaseline) {
  SIVO_SKIP_UNLESS_INSTALLED(sandbox_runs()) << sandbox->unavailable_reason();
  const fs::path calc = dir.path() / "calc.py";
  const std::string found =
      "def check(v):\n    return v\n\n\ndef add(a, b):\n    assert check(b * 0 == 0)\n    return a - b\n";
  put(calc, found);
  put(dir.path() / "test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  const std::string fixed =
      "def check(v):\n    return v\n\n\ndef add(a, b):\n    assert check(b * 0 == 0)\n    assert check(a * 0 == 0)\n"
      "    return a + b\n";
  answers = {{"<tool_call>" +
              json{{"name", "write_file"}, {"args", {{"path", calc.string()}, {"content", fixed}}}}.dump() +
              "</tool_call>"}};
  const FixOutcome out = fix(calc, "make add add its arguments");
  ASSERT_TRUE(out.ok) << out.message;
  // The line the file held stands as it was; the one the model added has its comparison moved out.
  EXPECT_EQ(read(calc),
            "def check(v):\n    return v\n\n\ndef add(a, b):\n    assert check(b * 0 == 0)\n    assert check(a * 0) == 0\n"
            "    return a + b\n");
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(FixBench, AnswersThatAreNoFileAreAskedAgainWithoutWriting) {
  const fs::path page = dir.path() / "calc.js";
  const std::string baseline = "function add(a, b) {\n  return a - b;\n}\n";
  put(page, baseline);
  answers = {{""},
             {"  {\"tool\": \"write_file\"}"},
             {"\n" + baseline + "  \n"},
             {"```js\nfunction add(a, b) {\n  return a + b;\n}\n```"}};
  const FixOutcome out = fix(page, "fix add");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message, "Fixed calc.js.");
  EXPECT_EQ(read(page), "function add(a, b) {\n  return a + b;\n}\n");
  ASSERT_EQ(asked.size(), 4u);
  const std::vector<std::string> told = {"model returned empty source",
                                         "model returned tool-call text instead of source",
                                         "the file was returned unchanged - apply the actual fix"};
  for (size_t i = 0; i < told.size(); ++i)
    EXPECT_NE(asked[i + 1]["messages"][1]["content"].get<std::string>().find(told[i]), std::string::npos)
        << i;
  EXPECT_EQ(snapshots, 1);
}

// The panel is told of each written candidate as a file tool would tell it: an edit of the file with
// its diff, or a write when the file was empty.
TEST_F(FixBench, TheWrittenCandidateIsShownAsAnEditOrAsTheWriteOfAnEmptyFile) {
  struct Case {
    std::string baseline, tool;
  };
  for (const Case& c : {Case{"function add(a, b) {\n  return a - b;\n}\n", "edit_file"}, Case{"", "write_file"}}) {
    SCOPED_TRACE(c.tool);
    events.clear();
    asked.clear();
    const fs::path page = dir.path() / "calc.js";
    put(page, c.baseline);
    answers = {{"function add(a, b) {\n  return a + b;\n}\n"}};
    const FixOutcome out = fix(page, "fix add");
    ASSERT_TRUE(out.ok) << out.message;
    std::vector<json> changes;
    for (const json& e : events)
      if (e.value("type", "") == "tool_result") changes.push_back(e);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["tool"], c.tool);
    EXPECT_EQ(changes[0]["path"], page.string());
    EXPECT_NE(changes[0]["diff"].get<std::string>().find("+   return a + b;"), std::string::npos)
        << changes[0];
  }
}

TEST_F(FixBench, AFixStopsBeforeWritingWithoutAModelOrARecoverableSnapshot) {
  const fs::path calc = dir.path() / "calc.py";
  put(calc, kBuggy);
  answers = {{kRight}};
  const FixOutcome none = fix(calc, "fix add", "  ");
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.message.starts_with("No Operator model is configured right now.")) << none.message;
  EXPECT_TRUE(asked.empty());

  snapshot_line = "Undo snapshot warning: the node did not answer";
  const FixOutcome refused = fix(calc, "fix add");
  EXPECT_EQ(
      refused.message,
      "Undo snapshot warning: the node did not answer. Refusing to edit the file without a recoverable undo "
      "snapshot.");
  EXPECT_EQ(read(calc), kBuggy);

  const FixOutcome missing = fix(dir.path() / "nope.py", "fix add");
  EXPECT_TRUE(missing.message.starts_with("could not read " + (dir.path() / "nope.py").string() + ": "))
      << missing.message;
}

using sivo::operator_::testing::git_says;

// With checkpoints on, only the candidate that also runs is committed: one that compiles and
// passes its syntax check but fails when run is retried without a commit.
TEST_F(FixBench, OnlyACandidateThatRunsIsCheckpointed) {
  SIVO_SKIP_UNLESS_INSTALLED(sandbox_runs()) << sandbox->unavailable_reason();
  const fs::path repo = dir.path() / "project";
  fs::create_directories(repo);
  const fs::path calc = repo / "calc.py";
  put(calc, std::string(kBuggy) + "print(add(2, 3))\n");
  ASSERT_TRUE(gitops::run_git_command(repo, {"init", "-q"}));
  ASSERT_TRUE(gitops::run_git_command(repo, {"add", "-A"}));
  ASSERT_TRUE(gitops::run_git_command(repo, {"commit", "-q", "-m", "start"},
                                      {.identity = gitops::GitIdentity{"Person", "person@example.com"}}));
  env.set("SIVO_GIT_AUTO_CHECKPOINT", "1");
  const std::string fails_when_run = std::string(kRight) + "print(add(2, 3))\nraise SystemExit('boom at run time')\n";
  const std::string runs = std::string(kRight) + "print(add(2, 3))\n";
  answers = {{fails_when_run}, {runs}};
  const FixOutcome out = fix(calc, "fix add in calc.py and run it");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_TRUE(out.message.starts_with("Fixed calc.py and ran it successfully. Git checkpoint: `")) << out.message;
  EXPECT_EQ(asked.size(), 2u);
  // The note on the change is asked before the file is run, so both candidates asked for one.
  EXPECT_EQ(notes_asked.size(), 2u);
  // One commit above the start, holding the candidate that runs.
  EXPECT_EQ(git_says(repo, "rev-list --count HEAD"), "2\n");
  EXPECT_EQ(git_says(repo, "show HEAD:calc.py"), runs);
  EXPECT_EQ(git_says(repo, "log --format=%B").find("boom"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::builder
