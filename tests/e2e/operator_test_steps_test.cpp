// The test-step and CSV checks after a code task's run, through the built node on a scripted model
// and the real interpreter in the sandbox. A numbered request whose test step the run dropped gets
// a test from its own examples, kept only when it passes. A separate test the model is re-driven
// to write is kept only when it fails against both broken copies of the function. A CSV task whose
// output is wrong gets a pipeline of its own beside the person's main.py, which stays as it was;
// a pipeline that does not produce the right output is taken back with the output it replaced.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace test_steps {

using namespace code_task;

constexpr const char* kFixMarker = "You fix or modify ONE existing source file";

std::string reply_call(const std::string& name, const json& args) {
  return "<tool_call>" + json{{"name", name}, {"args", args}}.dump() + "</tool_call>";
}

// The model writes these files and then says it is done, without a completion call.
std::unique_ptr<Lane> writing_lane(const std::vector<std::pair<std::string, std::string>>& writes) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task", {Lane::turn({}, R"({"understood":"write the files","plan":["write"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- nothing to read")});
  std::string calls;
  for (const auto& [path, content] : writes) calls += reply_call("write_file", {{"path", path}, {"content", content}});
  lane->answer_prompts_containing(kExecuteMarker, {calls, "I could not finish."});
  return lane;
}

// The person's project: a committed repository holding `files`.
fs::path make_project(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path dir = root / "proj";
  write(dir / "README.md", "a small project\n");
  for (const auto& [name, text] : files) write(dir / name, text);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "start"});
  return dir;
}

struct Ended {
  json status;
  std::vector<json> events;
  std::string log;
  json files_changed() const {
    const json result = status.is_object() ? status.value("result", json::object()) : json::object();
    return result.is_object() ? result.value("files_changed", json::array()) : json::array();
  }
  bool lists(const fs::path& path) const {
    const json files = files_changed();
    return std::ranges::find(files, json(path.string())) != files.end();
  }
};

const std::map<std::string, std::string> kInPlace = {{"SIVO_OPERATOR_WORKTREE_ISOLATION", "off"}};

Ended run_task(CodeNode& n, const std::string& session, const std::string& task, const fs::path& dir) {
  const auto started = n.start(session, task, dir);
  EXPECT_EQ(started.first, 200) << started.second;
  Ended ended;
  ended.status = n.wait_end(session);
  ended.events = n.finished_events(started.second["conversation_id"]);
  ended.log = n.node->output();
  EXPECT_TRUE(ended.status.is_object() && ended.status.contains("result")) << ended.status << ended.log;
  return ended;
}

constexpr const char* kShoutTask =
    "1. Write shout(text) in shout.py that returns the text upper-cased. 2. Write a test for it. Example: "
    "shout('hi') -> 'HI'";

TEST(OperatorTestSteps, ADroppedWriteATestStepIsCompletedOnlyWithATestThatPasses) {
  struct Case {
    const char* name;
    const char* module;
    bool kept;
    std::string task = kShoutTask;
  };
  const Case cases[] = {
      {"passes", "def shout(text):\n    return text.upper()\n", true},
      // The module is wrong: the test from the request's example fails and is not left behind.
      {"fails", "def shout(text):\n    return text\n", false},
      // The example's argument is code: in the test it is a literal that ast.literal_eval refuses,
      // so the test fails and nothing of it runs.
      {"code as the argument", "def shout(text):\n    return str(text).upper()\n", false,
       "1. Write shout(text) in shout.py that returns the text upper-cased. 2. Write a test for it. Example: "
       "shout(__import__('os').system('touch PWNED')) -> '0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeNode n(writing_lane({{"shout.py", c.module}}), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = make_project(n.work.path(), {});
    const Ended ended = run_task(n, "shout", c.task, dir);
    for (const auto& entry : fs::recursive_directory_iterator(n.work.path()))
      EXPECT_NE(entry.path().filename(), "PWNED") << entry.path();
    EXPECT_TRUE(has_label(ended.events,
                          "Multi-step task dropped the 'write a test' step - completing it: test_shout.py for "
                          "shout.shout."))
        << ended.log;
    EXPECT_EQ(read_file_bytes(dir / "shout.py"), c.module);
    EXPECT_EQ(fs::exists(dir / "test_shout.py"), c.kept);
    EXPECT_EQ(ended.lists(dir / "test_shout.py"), c.kept) << ended.status;
    if (c.kept) {
      EXPECT_TRUE(has_label(ended.events,
                            "Wrote and ran test_shout.py - all assertions pass; the test step is complete."))
          << ended.log;
      EXPECT_NE(read_file_bytes(dir / "test_shout.py")
                    .find("    assert shout.shout(*ast.literal_eval('(\\'hi\\',)')) == 'HI'\n"),
                std::string::npos);
    } else {
      EXPECT_TRUE(has_label(ended.events, "Generated test test_shout.py did not pass against the solution - "
                                          "reverted (never ship a failing test)."))
          << ended.log;
    }
    // No model was asked for the test.
    EXPECT_TRUE(n.lane->completions_containing(kFixMarker).empty());
  }
}

constexpr const char* kParity = "def is_even(n):\n    return n % 2 == 0\n";

TEST(OperatorTestSteps, ASeparateTestTheModelWritesIsKeptOnlyWhenItCatchesTheMutants) {
  struct Case {
    const char* name;
    std::string test;  // the model's answer to the re-drive
    bool kept;
  };
  const Case cases[] = {
      // Calls the function and asserts nothing about it: green against True and False too.
      {"asserts nothing", "import parity\n\n\ndef test_is_even():\n    parity.is_even(2)\n    assert True\n\n\n"
                          "test_is_even()\nprint('ok')\n",
       false},
      // (a test function, so the one-file fix's own pytest run reaches a verdict on it)
      {"discriminates", "import parity\n\n\ndef test_is_even():\n    assert parity.is_even(2)\n    assert "
                        "parity.is_even(10)\n    assert not parity.is_even(3)\n\n\nif __name__ == '__main__':\n"
                        "    test_is_even()\n    print('ok')\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = writing_lane({{"parity.py", kParity}});
    lane->answer_prompts_containing(kFixMarker, {c.test});
    CodeNode n(std::move(lane), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = make_project(n.work.path(), {});
    const Ended ended =
        run_task(n, "parity", "Write is_even(n) in parity.py, then write a separate test file for it and run it.", dir);
    EXPECT_TRUE(has_label(ended.events, "Multi-step task dropped the 'write a separate test + run it' step - "
                                        "re-driving the model to author test_parity.py for parity.is_even."))
        << ended.log;
    ASSERT_FALSE(n.lane->completions_containing(kFixMarker).empty()) << ended.log;
    EXPECT_EQ(read_file_bytes(dir / "parity.py"), kParity);
    EXPECT_EQ(fs::exists(dir / "test_parity.py"), c.kept) << ended.status << ended.log;
    EXPECT_EQ(ended.lists(dir / "test_parity.py"), c.kept) << ended.status;
    EXPECT_EQ(has_label(ended.events, "Model authored and ran test_parity.py - it passes against parity.is_even; "
                                      "the dropped test step is complete"),
              c.kept)
        << ended.log;
    EXPECT_EQ(has_label(ended.events, "Re-driven test test_parity.py was not a genuine, discriminating, passing "
                                      "test against parity.is_even - reverted"),
              !c.kept)
        << ended.log;
    if (c.kept) {
      EXPECT_EQ(read_file_bytes(dir / "test_parity.py"), c.test);
    }
    // The mutants ran in scratch copies inside the node's private temporary folder, all gone now.
    ASSERT_TRUE(fs::is_directory(n.data / "tmp"));
    for (const auto& entry : fs::directory_iterator(n.data / "tmp")) {
      EXPECT_EQ(entry.path().filename().string().find("sivo_mut_"), std::string::npos) << entry.path();
    }
  }
}

TEST(OperatorTestSteps, TheKnownPrimeWordingClosesTheSeparateTestStepWithoutTheModel) {
  constexpr const char* kPrimes =
      "def is_prime(n):\n    if n < 2:\n        return False\n    return all(n % d for d in range(2, int(n ** 0.5) + "
      "1))\n";
  CodeNode n(writing_lane({{"primes.py", kPrimes}}), kInPlace);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = make_project(n.work.path(), {});
  const Ended ended = run_task(n, "primes",
                               "Write is_prime(n) in primes.py for prime numbers; check the first several prime "
                               "numbers. Then write a test file for it and run it.",
                               dir);
  EXPECT_TRUE(has_label(ended.events, "Completed the dropped separate-test step by writing test_primes.py from the "
                                      "task's concrete test-set wording; it runs green and discriminates "
                                      "primes.is_prime."))
      << ended.log;
  EXPECT_TRUE(fs::exists(dir / "test_primes.py"));
  EXPECT_TRUE(ended.lists(dir / "test_primes.py")) << ended.status;
  EXPECT_TRUE(n.lane->completions_containing(kFixMarker).empty()) << ended.log;
}

constexpr const char* kPeople = "id,name\n1,alice\n2,bob\n";
constexpr const char* kPersonsMain = "# the person's own program\nprint('hello from main')\n";
constexpr const char* kWrongOutput = "id,name\n1,alice\n2,bob\n";
constexpr const char* kPipeline =
    "import csv\nimport os\n\nhere = os.path.dirname(os.path.abspath(__file__))\n"
    "with open(os.path.join(here, 'people.csv'), newline='') as f:\n    rows = list(csv.reader(f))\n"
    "header, body = rows[0], rows[1:]\ncol = header.index('name')\n"
    "with open(os.path.join(here, 'people_out.csv'), 'w', newline='') as f:\n    w = csv.writer(f, "
    "lineterminator='\\n')\n    w.writerow(header)\n    for r in body:\n        r[col] = r[col].upper()\n"
    "        w.writerow(r)\n";

TEST(OperatorTestSteps, ACsvTaskLeavesThePersonsMainUntouchedAndRevertsAPipelineThatFails) {
  struct Case {
    const char* name;
    std::string pipeline;  // the model's answer to the re-drive
    bool kept;
  };
  const Case cases[] = {
      {"right pipeline", kPipeline, true},
      {"pipeline that fails", "raise SystemExit('cannot read the file')\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run's own script and the output it claims, which leaves the names as they were.
    auto lane = writing_lane({{"upper_names.py", "print('done')\n"}, {"people_out.csv", kWrongOutput}});
    lane->answer_prompts_containing(kFixMarker, {c.pipeline});
    CodeNode n(std::move(lane), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = make_project(n.work.path(), {{"people.csv", kPeople}, {"main.py", kPersonsMain}});
    const Ended ended = run_task(
        n, "csv",
        "Write upper_names.py in " + dir.string() +
            ": it reads people.csv and writes people_out.csv with the name column in upper case.",
        dir);
    EXPECT_TRUE(has_label(ended.events, "Deliverable contract unmet (people_out.csv missing/incorrect). Re-driving "
                                        "the model to author a pipeline that reads people.csv and writes "
                                        "people_out.csv (uppercase of `name`)."))
        << ended.log;
    const auto asked = n.lane->completions_containing(kFixMarker);
    ASSERT_FALSE(asked.empty()) << ended.log;
    EXPECT_NE(asked[0].dump().find("Write a complete Python program in csv_pipeline.py that:"), std::string::npos);
    // The person's program is never run or replaced.
    EXPECT_EQ(read_file_bytes(dir / "main.py"), kPersonsMain);
    EXPECT_FALSE(ended.lists(dir / "main.py")) << ended.status;
    if (c.kept) {
      EXPECT_TRUE(has_label(ended.events, "Deliverable re-drive succeeded: people_out.csv was produced by running "
                                          "the model's own pipeline"))
          << ended.log;
      EXPECT_EQ(read_file_bytes(dir / "people_out.csv"), "id,name\n1,ALICE\n2,BOB\n");
      EXPECT_EQ(read_file_bytes(dir / "csv_pipeline.py"), c.pipeline);
      EXPECT_TRUE(ended.lists(dir / "csv_pipeline.py")) << ended.status;
    } else {
      EXPECT_TRUE(has_label(ended.events, "Deliverable re-drive did not satisfy the contract for people_out.csv - "
                                          "reverted (honest fail)."))
          << ended.log;
      EXPECT_EQ(read_file_bytes(dir / "people_out.csv"), kWrongOutput);
      EXPECT_FALSE(fs::exists(dir / "csv_pipeline.py"));
    }
  }
}

}  // namespace test_steps
}  // namespace sivo::e2e
