// A program that is not a page, built through the binary by a whole-build kernel route: the model
// writes the Python program and then only looks at it, and the stalled run is shipped on the
// program's own runs in the shell sandbox. A program that hangs is killed on its bound and ships
// as an honest "partial"; a program that prints what the request asks, with its own pytest file
// passing, ships "done"; a finished program in an opted-in repository is committed. A project's own
// tests are run before the first change and at each claim of completion: a test the change broke
// refuses the claim until it passes again. A message posted for the run while it works reaches the
// model's next request. A request that only moves a kind of file into a folder is carried out with
// no model turn. A request to sort photos whose model moved none ends "partial" with what is still
// only in the source, lists the destination's photos, leaves its lesson in the memory store and a
// line in the operator's persona. The lesson of a finished run goes into the next run's prompt of
// the same task, and that run's end credits it with its win; a command that verified the earlier
// run is named when a command of the next run fails. A saved project folder that was deleted is
// ignored, and the run says so. A question whether to split the goal among parallel workers that
// the lane never answers ends on its window, and the run is one job.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";

// A program that never exits when run bare: it ticks into a file of its folder until it is killed.
constexpr const char* kHangingProgram =
    "import sys\nimport time\n\n\ndef count(words):\n    return len(words)\n\n\nif __name__ == '__main__':\n"
    "    while True:\n        with open('ticks', 'a') as f:\n            f.write('.')\n        "
    "time.sleep(0.05)\n";
constexpr const char* kCountingProgram =
    "import sys\n\n\ndef count(words):\n    return len(words)\n\n\nif __name__ == '__main__':\n"
    "    print('words:', count(sys.argv[1:]))\n";
// Its test leaves a mark in the folder, to show that it ran (in the sandbox, whose only writable
// folder is the program's).
constexpr const char* kCountingTest =
    "from wordcount import count\n\n\ndef test_count():\n    open('pytest_ran', 'w').write('yes')\n"
    "    assert count(['a', 'b', 'c']) == 3\n";

// The model writes the files, then only reads the program: two turns that only look.
std::vector<json> stalled_turns(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<json> calls;
  for (size_t i = 0; i < files.size(); ++i)
    calls.push_back(Lane::tool_call("w" + std::to_string(i), "write_file",
                                    {{"path", files[i].first}, {"content", files[i].second}}));
  return {Lane::turn(calls), Lane::turn({Lane::tool_call("r1", "read_file", {{"path", "wordcount.py"}})}),
          Lane::turn({Lane::tool_call("r2", "read_file", {{"path", "wordcount.py"}})})};
}

// The model writes the counting program and declares the task complete.
std::vector<json> write_then_complete_turns() {
  return {Lane::turn({Lane::tool_call("w", "write_file",
                                      {{"path", "wordcount.py"}, {"content", kCountingProgram}})}),
          Lane::turn(
              {Lane::tool_call("d", "task_complete", {{"summary", "wordcount.py counts its arguments"}})})};
}

// The owner's learning store as the node wrote it; an empty one when there is none.
json learning_store_of(const fs::path& data) {
  const auto rows = read_node_column(
      data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'learning_store_v2'");
  if (rows.empty()) return {{"learnings", json::array()}};
  return json::parse(rows[0]);
}

json program_read() {
  return {{"makes", "program"},           {"interactive", false},
          {"changes_files", true},        {"needs_tools", true},
          {"how_much", "small"},          {"answerable_from_the_message_alone", false},
          {"say", "I wrote the program."}};
}

struct NonwebNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  // `extra_env` adds to (or replaces) the node's variables.
  explicit NonwebNode(std::vector<json> turns, json read = program_read(),
                      const std::map<std::string, std::string>& extra_env = {})
      : lane(kModel, std::move(turns), std::move(read)) {
    fs::create_directories(project);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_KERNEL_ALL_BUILDS"] = "1";
    env["SIVO_KERNEL_NONWEB_SHIP_PLATEAU"] = "2";
    // The bare run's bound, short: the hanging program is killed on it.
    env["SIVO_NONWEB_SHIP_RUN_MS"] = "1500";
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [name, value] : extra_env) env[name] = value;
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  // Hands the task over and waits for its end: the final status. `while_running` is called once
  // the run is under way. Without `in_project` the run is given no project folder.
  json run(const std::string& task, const std::function<void()>& while_running = {},
           const std::string& session = "nonweb", bool in_project = true) {
    const OperatorNode n{port};
    json body{{"task", task}, {"model", kModel}, {"session_id", session}};
    if (in_project) body["project_dir"] = project.string();
    const auto queued = n.call("POST", "/api/operator", owner, body.dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    if (while_running) while_running();
    json status;
    wait_until(
        [&] {
          status = n.call("GET", "/api/operator/status?session_id=" + session, owner).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        120s);
    return status;
  }

  // The kernel's own record of the run.
  json finished_record() const {
    json last;
    for (const auto& row :
         read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
      json e = json::parse(row, nullptr, false);
      if (e.is_object() && e.value("type", "") == "op_run_finished" &&
          e.value("scope", "") == "model_directed_build_loop")
        last = e;
    }
    return last;
  }
};

TEST(OperatorNonweb, AStalledProgramThatHangsIsKilledOnItsBoundAndShipsAnHonestPartial) {
  NonwebNode n(stalled_turns({{"wordcount.py", kHangingProgram}}));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status =
      n.run("Write a Python command-line program wordcount.py that counts the words of its arguments.");
  EXPECT_EQ(status.value("status", ""), "partial") << status << n.node->output();
  EXPECT_EQ(n.lane.completions().size(), 3u) << "the write and two turns that only looked";

  // The program ran in its own folder and was killed: its ticks stop.
  const fs::path ticks = n.project / "ticks";
  ASSERT_TRUE(fs::exists(ticks)) << n.node->output();
  const auto size = fs::file_size(ticks);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::file_size(ticks), size) << "nothing of the program is left running";

  const json finished = n.finished_record();
  ASSERT_TRUE(finished.is_object()) << n.node->output();
  EXPECT_EQ(finished["status"], "partial");
  EXPECT_NE(finished["summary"].get<std::string>().find("Shipped an HONEST PARTIAL after 3 iteration(s)"),
            std::string::npos)
      << finished;
  EXPECT_EQ(finished["last_run_and_verify_failure"],
            "converged: non-web deliverable written + syntax-verified, model plateaued");
  const std::string output = n.node->output();
  const size_t ship = output.find("SHIP (partial) non-web convergence: " + (n.project / "wordcount.py").string());
  ASSERT_NE(ship, std::string::npos) << output;
  // The ship's line is followed by the helper rollup line.
  const size_t next_line = output.find('\n', ship);
  ASSERT_NE(next_line, std::string::npos) << output;
  EXPECT_NE(output.find("[agent_kernel] helper rollup: ", next_line), std::string::npos) << output;
}

TEST(OperatorNonweb, AStalledProgramThatPrintsWhatIsAskedAndPassesItsTestsShipsDone) {
  NonwebNode n(stalled_turns({{"wordcount.py", kCountingProgram}, {"test_wordcount.py", kCountingTest}}));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run(
      "Write a Python command-line program wordcount.py: `python wordcount.py a b c` prints \"words: 3\".");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_TRUE(fs::exists(n.project / "pytest_ran")) << "the program's own test ran, in its folder";
  EXPECT_FALSE(fs::exists(n.project / ".pytest_cache"));
  const json finished = n.finished_record();
  ASSERT_TRUE(finished.is_object()) << n.node->output();
  EXPECT_EQ(finished["status"], "done");
  EXPECT_NE(finished["summary"].get<std::string>().find(
                "wordcount.py: written\ncompile: passed\nrun: passed (exit 0)"),
            std::string::npos)
      << finished;
  // A "done" ship leaves no checkpoint to resume.
  EXPECT_EQ(read_node_column(n.data / "sivora.db", "SELECT count(*) FROM operator_resume_states"),
            std::vector<std::string>{"0"});
  // Its lesson is a success entry of the learning store, with its wording's version id.
  const json store = learning_store_of(n.data);
  ASSERT_EQ(store["learnings"].size(), 1u) << store;
  const json& lesson = store["learnings"][0];
  EXPECT_EQ(lesson["outcome"], "success");
  // It names the tools the run called, in the order of their first call.
  EXPECT_EQ(lesson["learned_pattern"],
            "For 'Write a Python command-line program wordcount.py: `python wo' tasks, use tool chain: "
            "write_file -> read_file (3 calls)");
  EXPECT_EQ(lesson["tools_used"], json::array({"write_file", "write_file", "read_file"})) << lesson;
  EXPECT_TRUE(lesson["entry_version_id"].get<std::string>().starts_with("lv1_")) << lesson;
  EXPECT_TRUE(lesson["id"].get<std::string>().starts_with("sl_")) << lesson;
  EXPECT_EQ(store["max_entries"], 500);
}

TEST(OperatorNonweb, AnEarlierRunsLessonGoesIntoTheNextRunsPromptAndIsCreditedWithItsOutcome) {
  NonwebNode n(write_then_complete_turns());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.set_context_size(32768);
  const std::string task =
      "Write a Python command-line program wordcount.py that counts the words of its arguments.";
  ASSERT_EQ(n.run(task).value("status", ""), "done") << n.node->output();
  const json first = learning_store_of(n.data);
  ASSERT_EQ(first["learnings"].size(), 1u) << first;
  const std::string id = first["learnings"][0]["id"];
  EXPECT_EQ(first["learnings"][0]["wins"], 0);
  const size_t first_turns = n.lane.completions().size();
  EXPECT_TRUE(n.lane.completions_containing("<prior_experience>").empty()) << "no lesson yet";

  // The same task again, on a clean folder: its first request carries the lesson.
  fs::remove_all(n.project);
  fs::create_directories(n.project);
  ASSERT_EQ(n.run(task, {}, "nonweb-again").value("status", ""), "done") << n.node->output();
  const auto given = n.lane.completions_containing("<prior_experience>");
  ASSERT_FALSE(given.empty()) << n.node->output();
  EXPECT_EQ(given[0], n.lane.completions()[first_turns]) << "from the second run's first request on";
  EXPECT_NE(given[0].dump().find("PROVEN APPROACHES - replicate:\\n1. For 'Write a Python command-line "
                                 "program wordcount.py that counts' tasks, use tool chain: write_file"),
            std::string::npos)
      << given[0].dump();
  EXPECT_NE(n.node->output().find("[agent_kernel] injected 1 prior-experience strategies [ids: " + id + "]"),
            std::string::npos)
      << n.node->output();

  // The run's end credited the lesson with its win, once, under the run's key.
  const json store = learning_store_of(n.data);
  json lesson;
  for (const auto& e : store["learnings"])
    if (e["id"] == id) lesson = e;
  ASSERT_TRUE(lesson.is_object()) << store;
  EXPECT_EQ(lesson["wins"], 1) << lesson;
  EXPECT_EQ(lesson["losses"], 0) << lesson;
  ASSERT_EQ(lesson["credits"].size(), 1u) << lesson;
  EXPECT_EQ(lesson["credits"][0]["kind"], "win");
  EXPECT_TRUE(lesson["credits"][0]["key"].get<std::string>().starts_with("run_")) << lesson;
}

TEST(OperatorNonweb, ACommandThatVerifiedAnEarlierRunIsNamedWhenACommandOfTheNextRunFails) {
  auto files = [] {
    return Lane::tool_call("w", "write_file", {{"path", "wordcount.py"}, {"content", kCountingProgram}});
  };
  auto test_file = [] {
    return Lane::tool_call("t", "write_file", {{"path", "test_wordcount.py"}, {"content", kCountingTest}});
  };
  auto bash = [](std::string id, std::string command) {
    return Lane::tool_call(std::move(id), "bash", {{"command", std::move(command)}});
  };
  auto done = [] {
    return Lane::tool_call("d", "task_complete", {{"summary", "wordcount.py counts its arguments"}});
  };
  // The first run's tests pass; the second run, given its lesson, runs a test file that is not there.
  NonwebNode n(std::vector<json>{Lane::turn({files(), test_file()}),
                                 Lane::turn({bash("b", "python3 -m pytest -q")}), Lane::turn({done()})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.set_context_size(32768);
  n.lane.answer_turns_containing(
      "<prior_experience>",
      {Lane::turn({files(), test_file()}), Lane::turn({bash("f", "python3 -m pytest -q test_missing.py")}),
       Lane::turn({bash("b", "python3 -m pytest -q")}), Lane::turn({done()})});
  const std::string task = "Write a Python command-line program wordcount.py with its pytest tests.";
  ASSERT_EQ(n.run(task).value("status", ""), "done") << n.node->output();
  const json store = learning_store_of(n.data);
  ASSERT_EQ(store["learnings"].size(), 1u) << store;
  EXPECT_EQ(store["learnings"][0]["success_commands"], json::array({"python3 -m pytest -q"})) << store;

  fs::remove_all(n.project);
  fs::create_directories(n.project);
  (void)n.run(task, {}, "nonweb-again");
  const auto given = n.lane.completions_containing("<prior_experience>");
  ASSERT_FALSE(given.empty()) << n.node->output();
  EXPECT_NE(given[0].dump().find("these commands completed green (THIS workspace may differ - check its "
                                 "docs/README for the equivalent): `python3 -m pytest -q`"),
            std::string::npos)
      << given[0].dump();
  // The failed command's result, as the model read it next, names the command that worked before.
  bool hinted = false;
  for (const auto& body : given)
    hinted = hinted || body.dump().find(
                           "[prior-experience] In earlier attempts at this task class these "
                           "commands completed green") != std::string::npos;
  EXPECT_TRUE(hinted) << n.node->output();
}

// git in the project, as the person runs it: its output.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = run_person_git(dir, args);
  return r && r->exit_code == 0 ? r->out : std::string("<git failed>");
}

TEST(OperatorNonweb, AFinishedProgramInAnOptedInRepositoryIsCommittedAsACheckpoint) {
  NonwebNode n(write_then_complete_turns());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // The person's repository, opted in with the committed marker.
  fs::create_directories(n.project / ".sivora");
  std::ofstream(n.project / ".sivora" / "git_auto_checkpoint") << "";
  git(n.project, {"init", "-q", "-b", "main"});
  git(n.project, {"add", "-A"});
  git(n.project, {"commit", "-q", "-m", "opt in"});
  const std::string base = git(n.project, {"rev-parse", "HEAD"});

  const json status =
      n.run("Write a Python command-line program wordcount.py that counts the words of its arguments.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  const std::string head = git(n.project, {"rev-parse", "HEAD"});
  ASSERT_NE(head, base) << n.node->output();
  EXPECT_EQ(git(n.project, {"log", "-1", "--format=%an|%s"}),
            "Sivo|sivo checkpoint: Write a Python command-line program wordcount.py…\n");
  EXPECT_EQ(git(n.project, {"show", "--name-only", "--format=", "HEAD"}), "wordcount.py\n");
  EXPECT_EQ(git(n.project, {"status", "--porcelain"}), "");
  const json finished = n.finished_record();
  ASSERT_TRUE(finished.is_object());
  EXPECT_NE(finished["summary"].get<std::string>().find(" Git checkpoint: `" + head.substr(0, 12) + "`."),
            std::string::npos)
      << finished;
}

TEST(OperatorNonweb, ATestTheChangeBrokeRefusesCompletionUntilItPassesAgain) {
  const std::string good = "def add(a, b):\n    return a + b\n";
  const std::string broken = "def add(a, b):\n    return a - b\n";
  auto write = [](const std::string& id, const std::string& content) {
    return Lane::turn({Lane::tool_call(id, "write_file", {{"path", "calc.py"}, {"content", content}})});
  };
  auto done = [](const std::string& id) {
    return Lane::turn({Lane::tool_call(id, "task_complete", {{"summary", "calc.py adds"}})});
  };
  NonwebNode n(std::vector<json>{write("w1", broken), done("d1"), write("w2", good), done("d2")});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  std::ofstream(n.project / "calc.py") << good;
  std::ofstream(n.project / "conftest.py") << "";
  fs::create_directories(n.project / "tests");
  std::ofstream(n.project / "tests" / "test_calc.py")
      << "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";

  const json status = n.run("Tidy calc.py, keeping its tests green.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  // The first claim was refused with the real output of the project's tests.
  ASSERT_GE(n.lane.completions().size(), 3u) << n.node->output();
  const std::string third = n.lane.completions()[2].dump();
  EXPECT_NE(third.find("NOT DONE YET - I ran the project's own tests"), std::string::npos) << third;
  EXPECT_NE(third.find("test_add"), std::string::npos) << third;
  EXPECT_EQ(n.lane.completions().size(), 4u);
  const std::string log = n.node->output();
  EXPECT_NE(log.find("[project_tests] baseline command="), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=Passed"), std::string::npos) << log;
  EXPECT_NE(log.find("blocks=true"), std::string::npos) << log;
  EXPECT_NE(log.find("blocks=false"), std::string::npos) << log;
}

// A change of many lines to a tested project that came with no test of its own is asked, once,
// for one: the first claim is refused with the request and a project-tests line, the next passes.
TEST(OperatorNonweb, AChangeWithNoTestOfItsOwnIsAskedOnceForOne) {
  const std::string good = "def add(a, b):\n    return a + b\n";
  std::string grown = good + "\n\ndef mean(values):\n";
  for (int i = 0; i < 8; ++i) grown += "    # step " + std::to_string(i) + "\n";
  grown += "    return sum(values) / len(values)\n";
  NonwebNode n(std::vector<json>{
      Lane::turn({Lane::tool_call("w1", "write_file", {{"path", "calc.py"}, {"content", grown}})}),
      Lane::turn({Lane::tool_call("d1", "task_complete", {{"summary", "calc.py also averages"}})}),
      Lane::turn({Lane::tool_call("d2", "task_complete", {{"summary", "calc.py also averages"}})})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  std::ofstream(n.project / "calc.py") << good;
  std::ofstream(n.project / "conftest.py") << "";
  fs::create_directories(n.project / "tests");
  std::ofstream(n.project / "tests" / "test_calc.py")
      << "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";
  git(n.project, {"init", "-q", "-b", "main"});
  git(n.project, {"add", "-A"});
  git(n.project, {"commit", "-q", "-m", "calc"});

  const json status = n.run("Add a mean function to calc.py.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  ASSERT_EQ(n.lane.completions().size(), 3u) << n.node->output();
  const std::string third = n.lane.completions()[2].dump();
  EXPECT_NE(third.find("your change to calc.py added no test of its own"), std::string::npos) << third;
  const std::string log = n.node->output();
  const size_t asked = log.find("asked once for a test to go with this change");
  ASSERT_NE(asked, std::string::npos) << log;
  const size_t line_start = log.rfind('\n', asked) + 1;
  EXPECT_TRUE(log.substr(line_start, asked - line_start).starts_with("[project_tests] iter="))
      << log.substr(line_start, asked - line_start);
  EXPECT_EQ(log.find("asked once for a test", asked + 1), std::string::npos) << "asked only once";
}

// A file the request only reads is never the kernel's output, though the request names it: the
// model's rewrite of it is refused as an input's and the file stays as it was.
TEST(OperatorNonweb, AFileTheRequestOnlyReadsIsNotTheOutputAndIsNotRewritten) {
  const std::string notes = "milk\neggs\nbread\n";
  NonwebNode n(std::vector<json>{
      Lane::turn({Lane::tool_call("w1", "write_file", {{"path", "notes.md"}, {"content", "gone\n"}})}),
      Lane::turn({Lane::tool_call("d1", "task_complete", {{"summary", "three items: milk, eggs, bread"}})}),
      Lane::turn({Lane::tool_call("d2", "task_complete", {{"summary", "three items: milk, eggs, bread"}})})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  std::ofstream(n.project / "notes.md") << notes;

  (void)n.run("Summarise notes.md in one line.");
  const auto turns = n.lane.completions();
  ASSERT_GE(turns.size(), 2u) << n.node->output();
  const std::string refused = turns[1]["messages"].dump();
  EXPECT_NE(refused.find("Refused: notes.md is an INPUT you were asked to read"),
            std::string::npos)
      << refused << n.node->output();
  std::ifstream in(n.project / "notes.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notes) << n.node->output();
}

// A message the person posts for the run while it works reaches the model's next request.
TEST(OperatorNonweb, APostedMessageReachesTheNextTurnOfTheRun) {
  NonwebNode n(stalled_turns({{"wordcount.py", kCountingProgram}}));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.hold_turn(1);
  const json status =
      n.run("Write a Python command-line program wordcount.py that counts the words of its arguments.", [&] {
        ASSERT_TRUE(n.lane.wait_turn_held(30s)) << n.node->output();
        const OperatorNode node{n.port};
        // The run's own session, as the node names it.
        const json running = node.call("GET", "/api/operator/status?session_id=nonweb", n.owner).second;
        const std::string session = running.value("task_id", "");
        ASSERT_FALSE(session.empty()) << running;
        const auto posted =
            node.call("POST", "/api/operator/message", n.owner,
                      json{{"message", "print the count in bold"}, {"session_id", session}}.dump());
        EXPECT_EQ(posted.second.value("queued", 0), 1) << posted.second;
        n.lane.release_turn();
      });
  EXPECT_FALSE(status.value("status", "").empty()) << status;
  const auto completions = n.lane.completions();
  ASSERT_GE(completions.size(), 3u) << n.node->output();
  EXPECT_EQ(completions[1].dump().find("print the count in bold"), std::string::npos)
      << "posted after turn 2 asked";
  EXPECT_NE(completions[2].dump().find("print the count in bold"), std::string::npos)
      << completions[2].dump();
}

// The kernel's verification of the Python it wrote, on this road (the page road takes no Python):
// beside the program the request names, which compiles and prints what is asked (it is run in the
// shell sandbox), a second module of the run that does not compile refuses the claim of
// completion with the compiler's error; once it compiles the claim is accepted, and that module,
// which the request does not name as the program, is not asked to print the program's output.
TEST(OperatorCodeVerify, EveryWrittenModuleMustCompileAndTheNamedProgramMustPrintWhatIsAsked) {
  const json done = Lane::tool_call("d", "task_complete", {{"summary", "wordcount.py counts its arguments"}});
  auto write = [](const std::string& id, const std::string& path, const std::string& content) {
    return Lane::turn({Lane::tool_call(id, "write_file", {{"path", path}, {"content", content}})});
  };
  NonwebNode n(std::vector<json>{
      write("w1", "wordcount.py", kCountingProgram),
      write("w2", "stats.py", "def mean(xs)\n    return sum(xs) / len(xs)\n"), Lane::turn({done}),
      write("w3", "stats.py", "def mean(xs):\n    return sum(xs) / len(xs)\n"), Lane::turn({done})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run(
      "Write a Python command-line program wordcount.py: `python wordcount.py a b c` prints \"words: 3\".");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();

  const std::vector<json> turns = n.lane.completions();
  ASSERT_GE(turns.size(), 4u) << n.node->output();
  const std::string refused = turns[3]["messages"].dump();
  EXPECT_NE(refused.find("NOT DONE YET - code verification FAILED on the written file(s):"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("[run_assert] " + (n.project / "wordcount.py").string() +
                         ": printed \\\"words: 3\\\" as required"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("[py_compile] " + (n.project / "stats.py").string() +
                         ": [auto-py-compile] ✗ SYNTAX ERROR"),
            std::string::npos)
      << refused;
  // The second claim is accepted as it is made: no model turn after it.
  EXPECT_EQ(turns.size(), 5u) << (turns.empty() ? json() : turns.back()["messages"]).dump(1);
  EXPECT_NE(n.node->output().find("code-verify at task_complete: passed=true files=2"), std::string::npos)
      << n.node->output();
}

// A program asked for with no folder of its own, whose read leaves open whether it changes files,
// is made where the person finds it: a folder named by what it makes in the "Sivo" folder of the
// person's folder (the test's own here); the next such run finds that folder full and takes the
// next name.
TEST(OperatorNonweb, AStandaloneProgramTheReadLeavesOpenIsMadeInATitledFolderOfTheHome) {
  json read = program_read();
  read.erase("changes_files");
  NonwebNode n(write_then_complete_turns(), read);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path sivo = n.work.path() / "home" / "Sivo";
  const std::string task = "Make a word counter that counts the words of its arguments";
  for (const auto& [session, folder] : {std::pair{"titled1", sivo / "Word Counter"},
                                        std::pair{"titled2", sivo / "Word Counter 2"}}) {
    const json status = n.run(task, {}, session, false);
    const std::string out = n.node->output();
    EXPECT_EQ(status.value("status", ""), "done") << status << out;
    EXPECT_TRUE(fs::exists(folder / "wordcount.py")) << out;
    EXPECT_NE(out.find("[operator] standalone artifact build -> unique clean dir " + folder.string() +
                       " (not project_dir, not a git repo)"),
              std::string::npos)
        << out;
  }
  EXPECT_FALSE(fs::exists(n.project / "wordcount.py")) << "the project folder was not the run's";
}

// The lane takes the pre-read's request and never answers it: the read ends on its window (set
// short here), unknown, with its time-out line, and the run goes on to build and finish its program
// on the same lane.
TEST(OperatorNonweb, APreReadTheLaneNeverAnswersEndsOnItsWindowAndTheRunGoesOn) {
  NonwebNode n(write_then_complete_turns(), program_read(), {{"SIVO_PRE_READ_WINDOW_MS", "400"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // The pre-read is told by its prompt; the lane holds that request unanswered.
  n.lane.answer_prompts_containing("Answer about THEIR REQUEST", {program_read().dump()});
  n.lane.hold_request_containing("Answer about THEIR REQUEST");
  const json status = n.run(
      "Write a Python command-line program wordcount.py: `python wordcount.py a b c` prints \"words: 3\".");
  EXPECT_TRUE(n.lane.wait_held(0s)) << "the lane got the pre-read and kept it";
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[RequestRead] lane timed out after 400ms - unknown, and every gate below will take its "
                     "unknown branch"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[RequestRead] by=NoOne makes=None interactive=None"), std::string::npos) << out;
  EXPECT_EQ(status.value("status", ""), "done") << status << out;
  EXPECT_TRUE(fs::exists(n.project / "wordcount.py")) << "the run's own turns were answered: " << out;
}

// A device with two chat slots asks whether to split the goal among parallel workers; the lane takes
// that question and never answers it: the question ends on its window (set short here) with its
// time-out line, the run is one job, and it goes on to read the request and build its program on
// the same lane.
TEST(OperatorNonweb, AFanOutQuestionTheLaneNeverAnswersEndsOnItsWindowAndTheRunIsOneJob) {
  NonwebNode n(write_then_complete_turns(), program_read(), {{"SIVO_FAN_OUT_WINDOW_MS", "400"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  ASSERT_TRUE(write_node_setting(n.data / "sivora.db", 1, "chat_slots", "2"));
  // The question is told by its prompt; the lane holds it unanswered.
  n.lane.answer_prompts_containing("several workers AT THE SAME TIME",
                                   {R"({"parallel":false,"reason":"too late","children":[]})"});
  n.lane.hold_request_containing("several workers AT THE SAME TIME");
  const json status = n.run(
      "Write a Python command-line program wordcount.py: `python wordcount.py a b c` prints \"words: 3\".");
  EXPECT_TRUE(n.lane.wait_held(0s)) << "the lane got the fan-out question and kept it";
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[FanOut] timed out after 400ms - running as one job"), std::string::npos) << out;
  EXPECT_EQ(out.find("[FanOut] not asked"), std::string::npos) << out;
  EXPECT_EQ(out.find("[FanOut] refused"), std::string::npos) << "the held answer never came: " << out;
  EXPECT_NE(out.find("[RequestRead] by=MainModel makes=Some(Program)"), std::string::npos)
      << "the pre-read after it is answered: " << out;
  EXPECT_EQ(status.value("status", ""), "done") << status << out;
  EXPECT_TRUE(fs::exists(n.project / "wordcount.py")) << "the run's own turns were answered: " << out;
}

// The pre-read says the request changes files: the owner's run moves the videos itself, with no
// model turn; a name already taken in the destination gets " (2)", and other files stay.
TEST(OperatorNonweb, AFileSortRequestIsCarriedOutDirectlyWithNoModelTurn) {
  const json moves_files = {{"makes", "words"},
                            {"interactive", false},
                            {"changes_files", true},
                            {"needs_tools", true},
                            {"how_much", "small"},
                            {"answerable_from_the_message_alone", false},
                            {"say", "I moved the videos."}};
  NonwebNode n({}, moves_files);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path from = n.work.path() / "Downloads";
  const fs::path into = n.work.path() / "Videos";
  fs::create_directories(from);
  fs::create_directories(into);
  for (const char* name : {"trip.mp4", "party.MKV", "notes.txt"}) std::ofstream(from / name) << name;
  std::ofstream(into / "trip.mp4") << "already here";
  const json status = n.run("Move all the videos from " + from.string() + " into " + into.string());
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_TRUE(fs::exists(into / "trip (2).mp4")) << n.node->output();
  EXPECT_TRUE(fs::exists(into / "party.MKV"));
  EXPECT_FALSE(fs::exists(from / "trip.mp4"));
  EXPECT_TRUE(fs::exists(from / "notes.txt")) << "not a video";
  std::ifstream kept(into / "trip.mp4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "already here");
  EXPECT_TRUE(n.lane.completions().empty()) << "no model turn";
  EXPECT_NE(n.node->output().find("[RequestRead] by="), std::string::npos);
}

// The things the pre-read found must each get a picture of their own reach the run's spec as its
// acceptance lines, one per picture, in the event the conversation keeps.
TEST(OperatorNonweb, EachThingThePreReadFoundToPictureIsAnAcceptanceLineOfTheSpec) {
  json read = program_read();
  read["makes"] = "words";
  read["changes_files"] = false;
  read["how_much"] = "feature";
  read["each_needs_its_own_picture"] = {"the red fox", "the grey owl"};
  NonwebNode n(std::vector<json>{}, read);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  (void)n.run("Look through the photos in " + n.project.string() +
              " and tell me which one shows the red fox and which one the grey owl");
  std::vector<std::string> acceptance;
  for (const auto& row : read_node_column(n.data / "sivora.db", "SELECT payload FROM operator_events")) {
    const json e = json::parse(row, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_spec") acceptance = e["acceptance"];
  }
  ASSERT_FALSE(acceptance.empty()) << n.node->output();
  const auto at = std::ranges::find(acceptance,
                                    "2 separate pictures are produced, one per thing they asked to have "
                                    "pictured, and each is used where it belongs.");
  ASSERT_NE(at, acceptance.end()) << json(acceptance).dump(1);
  ASSERT_GE(acceptance.end() - at, 3);
  EXPECT_EQ(at[1], "A picture of its own for the red fox, not a copy of another.");
  EXPECT_EQ(at[2], "A picture of its own for the grey owl, not a copy of another.");
  EXPECT_NE(n.node->output().find("one_each_for=[\"the red fox\", \"the grey owl\"]"), std::string::npos)
      << n.node->output();
}

// The pre-read's interactive flag decides whether the run's spec plans a walk through the
// user-visible path in the browser: its scope gains the step and its acceptance the line only when
// the flag says yes, never when it says no or nothing.
TEST(OperatorNonweb, OnlyAnInteractiveReadAddsTheBrowserWalkToTheSpecsScopeAndAcceptance) {
  const std::string step = "Exercise the user-visible path with browser/Playwright-style verification.";
  const std::string line = "A user-visible workflow is exercised with browser/Playwright-style verification.";
  struct Case {
    const char* name;
    json interactive;  // null: the read leaves the flag out
    bool walked;
  };
  for (const Case& c : {Case{"yes", true, true}, Case{"no", false, false}, Case{"unknown", json(), false}}) {
    SCOPED_TRACE(c.name);
    json read = program_read();
    read["makes"] = "words";
    read["changes_files"] = false;
    read["how_much"] = "feature";
    // Things to picture keep the request off the read-only answer, so the run plans a spec.
    read["each_needs_its_own_picture"] = {"the red fox", "the grey owl"};
    if (c.interactive.is_null())
      read.erase("interactive");
    else
      read["interactive"] = c.interactive;
    NonwebNode n(std::vector<json>{}, read);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    (void)n.run("Look through the photos in " + n.project.string() +
                " and tell me which one shows the red fox and which one the grey owl");
    json spec;
    for (const auto& row : read_node_column(n.data / "sivora.db", "SELECT payload FROM operator_events")) {
      const json e = json::parse(row, nullptr, false);
      if (e.is_object() && e.value("type", "") == "op_spec") spec = e;
    }
    ASSERT_TRUE(spec.is_object()) << n.node->output();
    auto holds = [](const json& list, const std::string& item) {
      return list.is_array() && std::ranges::find(list, json(item)) != list.end();
    };
    EXPECT_EQ(holds(spec["scope"], step), c.walked) << spec["scope"].dump(1);
    EXPECT_EQ(holds(spec["acceptance"], line), c.walked) << spec["acceptance"].dump(1);
    EXPECT_TRUE(
        holds(spec["acceptance"], "The requested change or artifact exists in the active project/workspace."))
        << "the scope and acceptance are the run's own either way";
  }
}

// A request to sort photos into a folder whose model never moves a file: the run's end is checked
// on disk, so it ends "partial" saying which photos are still only in the source, its files are the
// destination's photos as they are (the one already there), and its lesson is kept in the memory
// store for later runs.
TEST(OperatorNonweb, ASortOfPhotosThatMovedNothingSaysSoAndListsTheDestinationsPhotos) {
  // The pre-read does not say the request changes files, so the run is not the direct file sort
  // and its model is the one that moves nothing.
  json read = program_read();
  read["changes_files"] = false;
  read["makes"] = "words";
  NonwebNode n(std::vector<json>{}, read);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path source = n.work.path() / "camera";
  const fs::path album = n.work.path() / "album";
  fs::create_directories(source);
  fs::create_directories(album);
  for (const fs::path& p : {source / "a.jpg", source / "b.jpg", source / "notes.txt", album / "old.jpg"})
    std::ofstream(p) << "x";
  const json status = n.run("Copy all the .jpg photos from " + source.string() + " into " + album.string());
  EXPECT_EQ(status.value("status", ""), "partial") << status << n.node->output();
  const json& result = status["result"];
  ASSERT_TRUE(result.is_object()) << status;
  EXPECT_TRUE(
      result.value("summary", "").starts_with("in album: 0 of 2 photos\nstill only in camera: a.jpg, b.jpg "))
      << result;
  EXPECT_EQ(result.value("files_changed", json::array()), json::array({(album / "old.jpg").string()}))
      << result;
  EXPECT_NE(
      n.node->output().find("[Operator] finalize: effect check 0/2 .jpg/jpeg files from " + source.string() +
                            " are in " + album.string() + "; missing [\"a.jpg\", \"b.jpg\"] -> partial"),
      std::string::npos)
      << n.node->output();
  const auto kept =
      read_node_column(n.data / "sivora.db",
                       "SELECT type || '|' || value FROM memory WHERE agent_id = 'operator' ORDER BY id");
  ASSERT_EQ(kept.size(), 2u) << n.node->output();
  EXPECT_TRUE(kept[0].starts_with("lessons|Avoid repeating ")) << kept[0];
  EXPECT_NE(kept[0].find("for 'Copy all the .jpg photos from " + source.string()), std::string::npos)
      << kept[0];
  // And the run's procedural insight: a partial run repairs the smallest failing region.
  EXPECT_TRUE(kept[1].starts_with("lessons|Operator insight [partial] for 'Copy all the .jpg photos from "))
      << kept[1];
  EXPECT_NE(kept[1].find("When verification fails, preserve the concrete failure"), std::string::npos)
      << kept[1];
  // A partial run with neither tool names nor errors teaches the learning store nothing.
  EXPECT_EQ(learning_store_of(n.data)["learnings"].size(), 0u);
  // The operator's persona keeps the tone to strike after such a run.
  std::ifstream persona(n.data / "agents" / "operator" / "PERSONA.md");
  std::stringstream persona_text;
  persona_text << persona.rdbuf();
  EXPECT_EQ(persona_text.str(),
            "- After writing runs, close with concise evidence and the next useful handoff");
}

// A project folder saved in the settings that has since been deleted is not built in: the run says
// it ignores it, and the build takes the folder it was given.
TEST(OperatorNonweb, ASavedProjectFolderThatIsGoneIsIgnoredAndSaidSo) {
  NonwebNode n(write_then_complete_turns());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path gone = n.work.path() / "deleted-project";
  const OperatorNode node{n.port};
  const auto saved = node.call("POST", "/api/settings", n.owner, json{{"project_dir", gone.string()}}.dump());
  ASSERT_EQ(saved.first, 200) << saved.second;
  const json status =
      n.run("Write a Python command-line program wordcount.py that counts the words of its arguments.");
  EXPECT_FALSE(status.value("status", "").empty()) << status;
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[Operator] ignoring persisted project_dir " + gone.string() +
                     ": it no longer exists on disk"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Operator] workspace for this build: " + n.project.string()), std::string::npos) << out;
}

// Before any route, the run asks its model to restate the task and say how it will go about it:
// the answer is shown as its starter breakdown and, for a request that makes something, its plan
// becomes the build's step list and its expected features reach the build's model.
TEST(OperatorNonweb, TheStarterBreakdownSeedsTheBuildsStepsAndTheFeaturesItsModelIsAskedFor) {
  NonwebNode n(std::vector<json>{
      Lane::turn(
          {Lane::tool_call("w", "write_file", {{"path", "wordcount.py"}, {"content", kCountingProgram}})}),
      Lane::turn(
          {Lane::tool_call("d", "task_complete", {{"summary", "wordcount.py counts its arguments"}})})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.answer_prompts_containing(
      Lane::kStarterMarker, {R"({"understood":"A program that counts the words it is given.",)"
                             R"("plan":["Write the counter","Run it on a few words"],)"
                             R"("expected_features":["prints the number of words given..."],"pages":[]})"});
  const std::string task =
      "Write a small Python command-line program that counts the words of its arguments.";
  const json status = n.run(task);
  EXPECT_FALSE(status.value("status", "").empty()) << status;

  // The breakdown was the run's first model request, before the build's first turn.
  const std::vector<json> asked = n.lane.completions();
  ASSERT_GE(asked.size(), 2u) << n.node->output();
  EXPECT_NE(asked[0]["messages"][0]["content"].get<std::string>().find(Lane::kStarterMarker),
            std::string::npos);
  EXPECT_EQ(asked[0]["messages"][1]["content"], "Task:\n" + task);
  EXPECT_EQ(n.lane.completions_containing(Lane::kStarterMarker).size(), 1u) << "one breakdown per run";

  std::vector<json> shown;
  std::vector<json> todos;
  for (const auto& row :
       read_node_column(n.data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
    json e = json::parse(row, nullptr, false);
    if (!e.is_object()) continue;
    if (e.value("type", "") == "op_starter_breakdown") shown.push_back(e);
    if (e.value("type", "") == "op_todo_update") todos.push_back(e);
  }
  ASSERT_EQ(shown.size(), 1u) << n.node->output();
  EXPECT_EQ(shown[0]["understood"], "A program that counts the words it is given.");
  EXPECT_EQ(shown[0]["plan"], json::array({"Write the counter", "Run it on a few words"}));
  EXPECT_EQ(shown[0]["expected_features"], json::array({"prints the number of words given"}));
  EXPECT_EQ(shown[0]["brief"], task);

  // The stores the build reads were filled under the request: the build's step list is the plan,
  // and its model is told what a person would expect.
  const std::string log = n.node->output();
  EXPECT_NE(log.find("[Operator] expected features: prints the number of words given\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[agent_kernel] step list seeded from the run's own plan: 2 step(s)"), std::string::npos)
      << log;
  ASSERT_FALSE(todos.empty()) << log;
  EXPECT_NE(todos.front().dump().find("Write the counter"), std::string::npos) << todos.front();
  EXPECT_NE(todos.front().dump().find("Run it on a few words"), std::string::npos) << todos.front();
  const std::string first_turn = asked[1].dump();
  EXPECT_EQ(first_turn.find(Lane::kStarterMarker), std::string::npos);
  EXPECT_NE(first_turn.find("A person would expect this to have: prints the number of words given."),
            std::string::npos)
      << first_turn;
}

// A request that names a range of pages by its ends and another file lists the pages of the range
// in its starting todo list, in order, and no other file.
TEST(OperatorNonweb, ThePagesOfANamedRangeAreTheStartingTodoList) {
  NonwebNode n(std::vector<json>{
      Lane::turn({Lane::tool_call("w1", "write_file", {{"path", "page1.md"}, {"content", "page1.md"}}),
                  Lane::tool_call("w2", "write_file", {{"path", "page2.md"}, {"content", "page2.md"}}),
                  Lane::tool_call("w3", "write_file", {{"path", "page3.md"}, {"content", "page3.md"}}),
                  Lane::tool_call("w4", "write_file", {{"path", "notes.txt"}, {"content", "three pages"}})}),
      Lane::turn({Lane::tool_call("d", "task_complete", {{"summary", "wrote the three pages"}})})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Create page1.md through page3.md, each holding its own name, and notes.txt");
  EXPECT_FALSE(status.value("status", "").empty()) << status;
  json plan;
  for (const auto& row :
       read_node_column(n.data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
    const json e = json::parse(row, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_run_plan") {
      plan = e;
      break;
    }
  }
  ASSERT_TRUE(plan.is_object()) << n.node->output();
  std::vector<std::string> items;
  for (const auto& item : plan["items"]) items.push_back(item.value("desc", ""));
  EXPECT_EQ(items, (std::vector<std::string>{"Create or update page1.md", "Create or update page2.md",
                                             "Create or update page3.md"}))
      << plan;
}

}  // namespace
}  // namespace sivo::e2e
