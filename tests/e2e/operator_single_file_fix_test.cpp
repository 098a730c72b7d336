// A fix request that names one existing file, through the built node: the fast path rewrites the
// file with the model's whole-file answers, runs the file's own tests in the sandbox after each
// write and feeds a red run back; a fix no answer completes leaves the file as it was, bytes and
// modification time. With the placement engine on, a helper added to a small repository follows
// the repository's naming, and a misnamed answer gets the expected helper built for it; a mode
// helper that picks the minimum is rebuilt to the mode's contract, and a file with no neighbours of
// its own is placed beside the sibling the task's words name. A kept
// fix's reply leads with the model's short note on the change; a note that is a tool call is
// dropped and the fix's own wording stays.
#include <gtest/gtest.h>

#include <chrono>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kFixMarker = "You fix or modify ONE existing source file";
constexpr const char* kNoteMarker = "talking to the user after finishing a coding task";
constexpr const char* kBuggy = "def add(a, b):\n    return a - b\n";
constexpr const char* kCalcTest = "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";

// No request to the model offered it a tool: the run never entered a tool loop.
bool any_tool_offered(const Lane& lane) {
  for (const auto& body : lane.completions())
    if (body.contains("tools") && body["tools"].is_array() && !body["tools"].empty()) return true;
  return false;
}

fs::file_time_type an_old_time() {
  return fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) +
         std::chrono::nanoseconds(123456789);
}

TEST(OperatorSingleFileFix, AWrongFirstAnswerIsCaughtBySandboxedTestsAndTheSecondShips) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  lane->answer_prompts_containing(
      kFixMarker, {"def add(a, b):\n    return a * b\n", "def add(a, b):\n    return a + b\n"});
  constexpr const char* kNote = "I changed add() in calc.py to return a + b, so test_add passes now.";
  lane->answer_prompts_containing(kNoteMarker, {kNote});
  Lane& model = *lane;
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "calc";
  write(dir / "calc.py", kBuggy);
  // The tests also hold where they run: inside the sandbox the node's own database is not there.
  ASSERT_TRUE(fs::exists(n.data / "sivora.db"));
  write(dir / "test_calc.py", std::string(kCalcTest) +
                                  "\n\ndef test_sandboxed():\n    import os\n    assert not os.path.exists(" +
                                  json((n.data / "sivora.db").string()).dump() + ")\n");

  const auto started = n.start(
      "fix1", "fix the bug in " + (dir / "calc.py").string() + " so the tests in test_calc.py pass", dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("fix1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_TRUE(has_label(events, "Fast path: rewriting the file with the fix (no tool loop)")) << log;
  EXPECT_TRUE(has_label(events, "⚠ impacted test sweep failed: python3 -m pytest -q test_calc.py")) << log;
  EXPECT_TRUE(has_label(events, "✓ impacted test sweep passed: python3 -m pytest -q test_calc.py")) << log;
  // The red run is pytest's own verdict on the wrong answer (6 is not 5), run in the sandbox.
  EXPECT_NE(log.find("[impacted_test_sweep] NOT GREEN command=python3 -m pytest -q test_calc.py"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Operator] fast path done: single_file_fix"), std::string::npos) << log;
  EXPECT_EQ(read_file_bytes(dir / "calc.py"), "def add(a, b):\n    return a + b\n");
  EXPECT_FALSE(fs::exists(dir / ".pytest_cache"));
  // Two whole-file answers, the second told why the first failed; nothing else asked the model
  // for a tool call.
  const auto asked = model.completions_containing(kFixMarker);
  ASSERT_EQ(asked.size(), 2u) << log;
  const std::string told = asked[1]["messages"].dump();
  EXPECT_NE(told.find("the impacted test sweep FAILED after your edit"), std::string::npos) << told;
  EXPECT_NE(told.find("assert 6 == 5"), std::string::npos) << told;
  EXPECT_FALSE(any_tool_offered(model)) << log;
  EXPECT_EQ(status["result"]["files_changed"], json::array({(dir / "calc.py").string()})) << status;
  // The note was asked once, for the kept change, and leads the reply.
  const auto noted = model.completions_containing(kNoteMarker);
  ASSERT_EQ(noted.size(), 1u) << log;
  const std::string details = noted[0]["messages"][1]["content"];
  EXPECT_NE(details.find("Result details: edited: calc.py\nthe change:\n"), std::string::npos) << details;
  EXPECT_NE(details.find("+     return a + b"), std::string::npos) << details;
  // (the run's final reply folds the blank line between the note and the fix's own words)
  const std::string summary = status["result"].value("summary", "");
  EXPECT_TRUE(summary.starts_with(std::string(kNote) + "\n")) << status;
  EXPECT_NE(summary.find("\nFixed calc.py. Syntax OK."), std::string::npos) << status;
  // The commands that proved the fix green, the impacted sweep's and the folder's suite's, are kept
  // with the run's lesson, so later runs of the task are pointed at them.
  const auto stored = read_node_column(
      n.data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'learning_store_v2'");
  ASSERT_EQ(stored.size(), 1u) << log;
  EXPECT_NE(stored[0].find(R"("success_commands":["python3 -m pytest -q test_calc.py","python3 -m pytest -q"])"),
            std::string::npos)
      << stored[0];
}

// Answers that never pass: the fix ends by putting the file back exactly as it was found.
TEST(OperatorSingleFileFix, AFileNoAnswerFixesEndsByteIdenticalWithItsTimeKept) {
  struct Case {
    const char* name;
    std::string answer;
    const char* ending;  // the log line of the fix's end
  };
  const std::vector<Case> cases = {
      // The test module cannot even import the answer: pytest gives no verdict, the fix stops.
      {"no verdict", "def plus(a, b):\n    return a + b\n",
       "the impacted test sweep could not reach a verdict"},
      // Red every time until the attempts are spent.
      {"always red", "def add(a, b):\n    return a * b\n", "still RED after 25 tries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
    lane->answer_prompts_containing(kFixMarker, {c.answer});
    CodeNode n(std::move(lane));
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = n.work.path() / "calc";
    write(dir / "calc.py", kBuggy);
    write(dir / "test_calc.py", kCalcTest);
    const fs::file_time_type old = an_old_time();
    fs::last_write_time(dir / "calc.py", old);

    const auto started = n.start(
        "fix2", "fix the bug in " + (dir / "calc.py").string() + " so the tests in test_calc.py pass", dir);
    ASSERT_EQ(started.first, 200) << started.second;
    (void)n.wait_end("fix2");
    const std::string log = n.node->output();
    EXPECT_NE(log.find("[Operator] single-file fix fast-path failed: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.ending), std::string::npos) << log;
    EXPECT_EQ(log.find("fast path done: single_file_fix"), std::string::npos) << log;
    EXPECT_EQ(read_file_bytes(dir / "calc.py"), kBuggy);
    EXPECT_EQ(fs::last_write_time(dir / "calc.py"), old);
  }
}

TEST(OperatorSingleFileFix, AHelperAddedToARepositoryFollowsItsPlacementBriefAndPassesTheSweep) {
  constexpr const char* kStats =
      "# Small statistics helpers.\n"
      "def meanOf(values):\n    values = list(values)\n    return sum(values) / len(values)\n\n\n"
      "def sumOf(values):\n    return sum(values)\n\n\n"
      "def rangeOf(values):\n    return max(values) - min(values)\n";
  constexpr const char* kStatsTest =
      "from stats import meanOf, varianceOf\n\n\n"
      "def test_variance():\n    assert varianceOf([1, 2, 3, 4]) == 1.25\n    assert varianceOf([]) == "
      "0.0\n\n\n"
      "def test_mean_kept():\n    assert meanOf([2, 4]) == 3\n";
  // The model names the helper its own way and drops the header comment.
  const std::string answer = std::string(kStats).substr(std::string(kStats).find('\n') + 1) +
                             "\n\ndef variance(values):\n    return 0\n";
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  lane->answer_prompts_containing(kFixMarker, {answer});
  lane->answer_prompts_containing(kNoteMarker, {"Added varianceOf. <tool_call>{\"name\":\"bash\"}</tool_call>"});
  Lane& model = *lane;
  CodeNode n(std::move(lane), {{"SIVO_REPO_PLACEMENT_ENGINE", "1"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "stats";
  write(repo / "stats.py", kStats);
  write(repo / "tests" / "test_stats.py", kStatsTest);
  write(repo / "report.py", "def formatOf(values):\n    return ', '.join(map(str, values))\n");
  git(repo, {"init", "-q", "-b", "main"});

  const auto started =
      n.start("place1",
              "add a helper to " + (repo / "stats.py").string() +
                  " that returns the variance of the values, so the tests in tests/test_stats.py pass",
              repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("place1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  const auto asked = model.completions_containing(kFixMarker);
  ASSERT_FALSE(asked.empty()) << log;
  const std::string system = asked[0]["messages"][0]["content"];
  EXPECT_NE(system.find("REPO PLACEMENT BRIEF"), std::string::npos) << system;
  EXPECT_NE(system.find("- Naming: functions/methods use camelCase."), std::string::npos) << system;
  EXPECT_NE(system.find("- Expected new symbol name (repo-native): `varianceOf`."), std::string::npos)
      << system;
  EXPECT_NE(system.find("- Placement: likely in stats.py; nearby top-level symbols: meanOf @ line 2"),
            std::string::npos)
      << system;
  EXPECT_TRUE(has_label(events, "Applied repo placement brief (conventions + location).")) << log;
  EXPECT_TRUE(has_label(
      events, "✓ placement check created the missing repo-native symbol `varianceOf` deterministically."))
      << log;
  EXPECT_TRUE(has_label(events, "✓ placement check restored the file's existing header comment.")) << log;
  EXPECT_TRUE(has_label(events, "✓ impacted test sweep passed: python3 -m pytest -q tests/test_stats.py"))
      << log;
  EXPECT_NE(log.find("[repo_placement] injected brief for stats.py"), std::string::npos) << log;
  // One answer was enough: the helper was built onto it, the model's own lines kept.
  EXPECT_EQ(asked.size(), 1u);
  const std::string written = read_file_bytes(repo / "stats.py");
  EXPECT_TRUE(written.starts_with("# Small statistics helpers.\n")) << written;
  EXPECT_NE(written.find("def varianceOf(values):\n    values = list(values)\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("def variance(values):"), std::string::npos) << written;
  EXPECT_FALSE(any_tool_offered(model)) << log;
  // The note held a tool call: it was asked and dropped, and the fix's own wording is the reply.
  EXPECT_EQ(model.completions_containing(kNoteMarker).size(), 1u) << log;
  const std::string summary = status["result"].value("summary", "");
  EXPECT_TRUE(summary.starts_with("Fixed stats.py.")) << status;
  EXPECT_EQ(summary.find("tool_call"), std::string::npos) << status;
}

// A mode helper added to a file with only one function of its own: the brief points at the sibling
// the task's words name, and the model's answer that picks the minimum has its mode helper rebuilt
// to the behaviour's contract (its other new lines kept) before the sweep, which then passes.
TEST(OperatorSingleFileFix, AModeThatPicksTheMinimumIsRebuiltAndTheBriefNamesTheSiblingTheTaskMeans) {
  constexpr const char* kStats = "def meanOf(values):\n    values = list(values)\n    return sum(values) / len(values)\n";
  constexpr const char* kStatsTest =
      "from stats import modeOf, meanOf\n\n\n"
      "def test_mode():\n    assert modeOf([3, 1, 2, 2]) == 2\n    assert modeOf([5, 4, 4, 5]) == 4\n"
      "    assert modeOf([]) is None\n\n\n"
      "def test_mean_kept():\n    assert meanOf([2, 4]) == 3\n";
  const std::string answer = std::string(kStats) +
                             "\n\ndef modeOf(values):\n    return min(values)\n\n\n"
                             "def medianOf(values):\n    return sorted(values)[len(values) // 2]\n";
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  lane->answer_prompts_containing(kFixMarker, {answer});
  Lane& model = *lane;
  CodeNode n(std::move(lane), {{"SIVO_REPO_PLACEMENT_ENGINE", "1"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "stats";
  write(repo / "stats.py", kStats);
  write(repo / "tests" / "test_stats.py", kStatsTest);
  write(repo / "value_stats.py",
        "def sumOf(values):\n    return sum(values)\n\n\ndef rangeOf(values):\n    return max(values) - min(values)\n");
  write(repo / "csv_reader.py", "def read_rows(path):\n    return open(path).read().splitlines()\n");
  git(repo, {"init", "-q", "-b", "main"});

  const auto started =
      n.start("place2",
              "add a helper to " + (repo / "stats.py").string() +
                  " that returns the mode of the values, so the tests in tests/test_stats.py pass",
              repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("place2");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  const auto asked = model.completions_containing(kFixMarker);
  ASSERT_EQ(asked.size(), 1u) << log;
  const std::string system = asked[0]["messages"][0]["content"];
  EXPECT_NE(system.find("- Expected new symbol name (repo-native): `modeOf`."), std::string::npos) << system;
  EXPECT_NE(system.find("- Placement: likely in value_stats.py; nearby top-level symbols: sumOf @ line 1; "
                        "rangeOf @ line 5.\n- Guidance: add ONE focused symbol"),
            std::string::npos)
      << system;
  EXPECT_TRUE(has_label(events, "✓ placement semantic check applied a deterministic contract-shaped repair."))
      << log;
  EXPECT_TRUE(has_label(events, "✓ impacted test sweep passed: python3 -m pytest -q tests/test_stats.py")) << log;
  const std::string written = read_file_bytes(repo / "stats.py");
  EXPECT_EQ(written.find("return min(values)"), std::string::npos) << written;
  EXPECT_NE(written.find("def modeOf(values):\n    values = list(values)\n    if not values:\n        return None\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("def medianOf(values):\n    return sorted(values)[len(values) // 2]\n"), std::string::npos)
      << "the model's other new helper stays\n"
      << written;
}

// A folder in a repository with a commit is the code pipeline's, in a worktree: no fast path
// writes it.
TEST(OperatorSingleFileFix, ARepositoryWithACommitIsLeftToTheWorktree) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  lane->answer_prompts_containing(kFixMarker, {"def add(a, b):\n    return a + b\n"});
  Lane& model = *lane;
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto before = snapshot(repo);
  const auto started = n.start("fix3", "fix the bug in calc.py so the tests pass", repo);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("fix3");
  const std::string log = n.node->output();
  EXPECT_NE(log.find("[Operator] fast path skipped"), std::string::npos) << log;
  EXPECT_TRUE(model.completions_containing(kFixMarker).empty()) << log;
  EXPECT_EQ(snapshot(repo), before);
}

}  // namespace
}  // namespace sivo::e2e
