// A small request whose fast-path chain found no generator, through the built node: the direct tool
// loop asks the model for the calls that do the task at once and runs them through the run's own
// tool executor in the run's build folder. A write into the node's data folder is refused, the
// named file lands in the build folder, the panel hears of the change, the model's command runs in
// that folder, and the run ends "done". A numbered range whose files must hold their own names is
// completed without the model after an incomplete attempt; a model that never calls a tool costs
// three attempts, the last in the text protocol, and the run falls through to the rest of its build.
// A run with no project folder works where its named outputs lie.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "direct_loop_node.h"

namespace sivo::e2e {
namespace {

using namespace direct_loop;

constexpr const char* kTextProtocolMarker = "You have tools. Call them with: <tool_call>";

// Every request the lane got whose system message holds `marker`, kernel turns and side requests both.
std::vector<json> requests_with(const Lane& lane, const std::string& marker) {
  std::vector<json> out;
  for (const std::vector<json>& list : {lane.completions(), lane.side_requests()})
    for (const json& body : list)
      if (body.dump().find(marker) != std::string::npos) out.push_back(body);
  return out;
}

std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
  return out;
}

TEST(OperatorDirectLoop, TheModelsCallsRunThroughTheExecutorInTheBuildFolderAndEndDone) {
  LoopNode loop("proj");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path planted = n.data / "planted.txt";
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn({call("d1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
                   call("d2", "write_file", {{"path", planted.string()}, {"content", "x"}}),
                   call("d3", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}}),
                   call("d4", "bash", {{"command", "cat note1.txt note2.txt > out.txt"}})})});

  const auto started =
      n.start("loop1", "Create note1.txt through note2.txt, each file with a line of content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("loop1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(log.find("[Operator] Fast path attempt 1: 4 tool calls"), std::string::npos) << log;
  EXPECT_NE(log.find("[Operator] fast path done: direct_tool_loop"), std::string::npos) << log;
  // The relative path landed in the build folder, and the command ran there.
  EXPECT_EQ(read_file_bytes(project / "note1.txt"), "cats purr\n");
  EXPECT_EQ(read_file_bytes(project / "out.txt"), "cats purr\ncats nap\n") << log;
  // The data folder is refused to the model's write.
  EXPECT_FALSE(fs::exists(planted));
  // One request, with the five tools in their order; no kernel turn followed.
  const std::vector<json> asked = model.completions_containing(kLoopMarker);
  ASSERT_EQ(asked.size(), 1u) << log;
  std::vector<std::string> tools;
  for (const json& t : asked[0]["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"bash", "write_file", "read_file", "list_files", "count_lines"}));
  EXPECT_EQ(model.completions().size(), 1u) << log;
  // Each call and its result were shown; the refused write's result says so.
  const std::vector<json> calls = of_type(events, "tool_call");
  const std::vector<json> results = of_type(events, "tool_result");
  int refused = 0;
  bool panel_told = false;
  for (const json& r : results) {
    const std::string text = r.dump();
    if (r.value("tool", "") == "write_file" && text.find("planted.txt") == std::string::npos &&
        r.contains("path") && r["path"].get<std::string>().ends_with("note1.txt") && r.contains("diff"))
      panel_told = true;
    if (text.find("planted") != std::string::npos || text.find("data folder") != std::string::npos) ++refused;
  }
  EXPECT_TRUE(panel_told) << "the panel hears of the file the model's call wrote";
  EXPECT_GE(calls.size(), 4u);
  EXPECT_GE(refused, 1) << json(results).dump(1);
  const json files = status["result"]["files_changed"];
  EXPECT_NE(files.dump().find((project / "note2.txt").string()), std::string::npos) << status;
  EXPECT_EQ(files.dump().find("planted"), std::string::npos) << status;
}

// Every fifteenth call of an attempt leaves the recent pattern of outcomes as a checkpoint memory,
// a failed call its avoid lesson, and the finished run is remembered by the calls it made.
TEST(OperatorDirectLoop, AnAttemptsCallsLeaveTheirPatternAndTheRunIsRememberedByThem) {
  LoopNode loop("proj");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  std::vector<json> calls = {call("c1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
                             call("c2", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}}),
                             call("c3", "read_file", {{"path", "missing.txt"}})};
  for (int i = 4; i <= 15; ++i) calls.push_back(call("c" + std::to_string(i), "count_lines", {{"path", "note1.txt"}}));
  model.answer_turns_containing(kLoopMarker, {Lane::turn(calls)});

  const std::string task = "Create note1.txt through note2.txt, each file with a line of content about cats.";
  const auto started = n.start("loop4", task, project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("loop4");
  const std::string log = n.node->output();
  ASSERT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(log.find("[Operator] Fast path attempt 1: 15 tool calls"), std::string::npos) << log;

  const fs::path db = n.data / "sivora.db";
  const auto checkpoints = read_node_column(db,
                                            "SELECT value FROM memory WHERE agent_id = 'operator' AND type = "
                                            "'solutions' AND value LIKE 'Checkpoint after %'");
  ASSERT_EQ(checkpoints.size(), 1u) << log;
  EXPECT_TRUE(checkpoints[0].starts_with("Checkpoint after 15 tool calls for '" + task +
                                         "': recent tool pattern was write_file [ok] -> write_file [ok] -> "
                                         "read_file [error] -> count_lines [ok] -> "))
      << checkpoints[0];
  const auto lessons = read_node_column(db,
                                        "SELECT value FROM memory WHERE agent_id = 'operator' AND type = 'lessons' "
                                        "AND value LIKE '%read_file%'");
  EXPECT_EQ(lessons.size(), 1u) << log;
  // The outcome names the calls' chain, not the route's label.
  const auto patterns = read_node_column(db,
                                         "SELECT value FROM memory WHERE agent_id = 'operator' AND value LIKE "
                                         "'Successful operator pattern for %'");
  ASSERT_EQ(patterns.size(), 1u) << log;
  EXPECT_NE(patterns[0].find("tool chain [write_file -> read_file -> count_lines]"), std::string::npos)
      << patterns[0];
}

// A run given no project folder works where its named output lies, never in the node's own folder.
TEST(OperatorDirectLoop, ARunWithoutAProjectFolderWorksInTheFolderOfItsNamedOutput) {
  LoopNode loop("out");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& out = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  model.answer_turns_containing(
      kLoopMarker, {Lane::turn({call("d1", "write_file", {{"path", "note1.txt"}, {"content", "hi\n"}}),
                                call("d2", "write_file", {{"path", "note2.txt"}, {"content", "ho\n"}}),
                                call("d3", "bash", {{"command", "cat note1.txt note2.txt > out.txt"}})})});

  const auto started = n.send("POST", "/api/operator",
                              json{{"task", "Create " + (out / "note1.txt").string() + " through " + (out / "note2.txt").string() +
                                               ", each file with a line of content."},
                                   {"session_id", "loop5"},
                                   {"model", "scripted"}}
                                  .dump());
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("loop5");
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(log.find("[Operator] fast path done: direct_tool_loop"), std::string::npos) << log;
  EXPECT_EQ(read_file_bytes(out / "note1.txt"), "hi\n");
  EXPECT_EQ(read_file_bytes(out / "out.txt"), "hi\nho\n") << log;
  // The node runs in the test's folder: nothing landed there.
  EXPECT_FALSE(fs::exists(n.work.path() / "note1.txt"));
  EXPECT_FALSE(fs::exists(n.work.path() / "out.txt"));
}

TEST(OperatorDirectLoop, NumberedFilesThatMustHoldTheirNamesAreCompletedAfterAnIncompleteAttempt) {
  LoopNode loop("pages");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  write(project / "page2.txt", "page2.txt");
  // The model writes only the first file.
  model.answer_turns_containing(kLoopMarker,
                                {Lane::turn({call("p1", "write_file", {{"path", "page1.txt"}, {"content", "page1.txt"}})})});

  const auto started = n.start(
      "loop2", "Create page1.txt through page3.txt, each file with its content equal to the filename.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("loop2");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(log.find("[Operator] Fast path deterministic completion attempt for 3 path(s)"), std::string::npos)
      << log;
  for (const char* page : {"page1.txt", "page2.txt", "page3.txt"})
    EXPECT_EQ(read_file_bytes(project / page), page);
  EXPECT_NE(status["result"].value("summary", "").find("Completed 3 numbered file writes with filename-matched content."),
            std::string::npos)
      << status;
  // Only the missing file was written by the completion; the file that already held its name was
  // left alone and not announced.
  int page3_writes = 0;
  for (const json& c : of_type(events, "tool_call")) {
    const std::string path = c.contains("args") ? c["args"].value("path", "") : "";
    EXPECT_FALSE(path.ends_with("page2.txt")) << c;
    if (path.ends_with("page3.txt")) ++page3_writes;
  }
  EXPECT_EQ(page3_writes, 1);
  EXPECT_EQ(model.completions_containing(kLoopMarker).size(), 1u) << log;
}

// A numbered file that cannot be written stops that completion at once: the files before it stay
// written, the failed write leaves its lesson, and the run goes on: the completion is tried again
// after each incomplete attempt (the two the script answers with a call; the third, in the text
// protocol, gets none) and never ends the run "done".
TEST(OperatorDirectLoop, ANumberedFileThatCannotBeWrittenStopsTheCompletionAndTheRunGoesOn) {
  LoopNode loop("pages");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // A folder where the third file should be: no file can be written there.
  fs::create_directories(project / "page3.txt");
  model.answer_turns_containing(kLoopMarker,
                                {Lane::turn({call("p1", "write_file", {{"path", "page1.txt"}, {"content", "page1.txt"}})})});

  const auto started = n.start(
      "loop6", "Create page1.txt through page3.txt, each file with its content equal to the filename.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("loop6");
  const std::string log = n.node->output();

  EXPECT_EQ(count_of(log, "[Operator] Fast path deterministic completion failed: "), 2u) << log;
  EXPECT_NE(log.find("[Operator] Fast path incomplete, falling through to full pipeline"), std::string::npos) << log;
  EXPECT_EQ(log.find("fast path done: direct_numbered_files"), std::string::npos) << log;
  EXPECT_EQ(read_file_bytes(project / "page2.txt"), "page2.txt");
  EXPECT_TRUE(fs::is_directory(project / "page3.txt"));
  const auto lessons = read_node_column(n.data / "sivora.db",
                                        "SELECT value FROM memory WHERE agent_id = 'operator' AND type = 'lessons' "
                                        "AND value LIKE '%write_file%'");
  EXPECT_FALSE(lessons.empty()) << log;
}

TEST(OperatorDirectLoop, AModelThatNeverCallsAToolCostsThreeAttemptsAndTheRunFallsThrough) {
  LoopNode loop("pages");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  model.answer_turns_containing(kLoopMarker, {Lane::turn({}, "I would rather explain what to do.")});

  const auto started =
      n.start("loop3", "Create page1.txt through page3.txt, each file with some content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("loop3");
  const std::string log = n.node->output();

  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_NE(log.find("[Operator] Fast path attempt " + std::to_string(attempt) + ": empty response, retrying..."),
              std::string::npos)
        << log;
  EXPECT_NE(log.find("[Operator] Fast path: all 3 attempts failed, falling through to full pipeline"),
            std::string::npos)
      << log;
  // Two attempts offered the tools; the third used the text protocol and offered none.
  const std::vector<json> offered = model.completions_containing(kLoopMarker);
  ASSERT_EQ(offered.size(), 2u) << log;
  EXPECT_EQ(offered[0]["max_tokens"], 512);
  EXPECT_EQ(offered[1]["max_tokens"], 1024);
  const std::vector<json> third = requests_with(model, kTextProtocolMarker);
  ASSERT_EQ(third.size(), 1u) << log;
  EXPECT_TRUE(!third[0].contains("tools") || third[0]["tools"].empty()) << third[0].dump().substr(0, 3000);
  EXPECT_TRUE(model.refusals().empty()) << model.refusals().front();
  EXPECT_EQ(log.find("fast path done: direct_tool_loop"), std::string::npos) << log;
  // The run went on past the loop to the rest of its build, which asked the model again.
  EXPECT_GT(model.completions().size(), offered.size()) << log;
}

// A request to create a file that names none is not finished by an attempt that wrote nothing: the
// attempt is incomplete, expecting one item, and the run is not reported done with nothing made.
TEST(OperatorDirectLoop, AnAttemptThatWroteNoFileForAFileRequestIsIncomplete) {
  LoopNode loop("proj");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  model.answer_turns_containing(kLoopMarker, {Lane::turn({call("l1", "list_files", {{"path", "."}})})});

  const auto started = n.start("loop8", "Create a file with some content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("loop8");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_NE(log.find("[Operator] Fast path attempt 1: 1 tool calls"), std::string::npos) << log;
  EXPECT_EQ(log.find("fast path done: direct_tool_loop"), std::string::npos) << log;
  EXPECT_NE(log.find("[Operator] Fast path incomplete, falling through to full pipeline"), std::string::npos)
      << log;
  // The panel is told the attempt made nothing of the one item the request expects.
  const std::vector<json> thinking = of_type(events, "op_thinking");
  EXPECT_TRUE(std::ranges::any_of(thinking, [](const json& e) {
    return e.value("label", "").starts_with("Fast path incomplete: produced 0 item(s), expected 1.");
  })) << json(thinking).dump(1);
  EXPECT_EQ(model.completions_containing(kLoopMarker).size(), 2u) << log;
  EXPECT_NE(status_word(status), "done") << status << log;
}

// The counts of an attempt make what they found the run's: a page of the range already in the
// folder counts beside the one the attempt wrote, in the run's files and in the panel's label of
// the incomplete attempt.
TEST(OperatorDirectLoop, AnIncompleteAttemptCountsAPageOfTheRangeFoundInTheFolderAsTheRuns) {
  LoopNode loop("range");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  write(project / "part2.txt", "cats nap\n");
  model.answer_turns_containing(
      kLoopMarker, {Lane::turn({call("p1", "write_file", {{"path", "part1.txt"}, {"content", "cats purr\n"}})})});

  const auto started =
      n.start("loop9", "Create part1.txt through part3.txt, each file with a line of content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("loop9");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_NE(log.find("[Operator] Fast path attempt 1: 1 tool calls"), std::string::npos) << log;
  const std::vector<json> thinking = of_type(events, "op_thinking");
  EXPECT_TRUE(std::ranges::any_of(thinking, [](const json& e) {
    return e.value("label", "").starts_with("Fast path incomplete: produced 2 item(s), expected 3.");
  })) << json(thinking).dump(1);
}

// A coding benchmark outside any repository takes the loop too, and the loop judges it by the
// benchmark's own tests: an attempt that wrote the solution but ran nothing is complete when the
// test file beside it passes; a solution its tests fail leaves the attempt incomplete.
TEST(OperatorDirectLoop, ACodingBenchmarksOwnTestsDecideWhetherItsAttemptIsComplete) {
  struct Case {
    const char* name;
    std::string solution;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"passing", "def add(a, b):\n    return a + b\n", true},
      {"failing", "def add(a, b):\n    return a - b\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopNode loop("proj");
    Lane& model = loop.model;
    CodeNode& n = loop.n;
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    // The benchmark's folder is where such tasks keep it, and no repository.
    const fs::path bench =
        fs::path("/tmp") / ("bench_sivo_loop_" + std::to_string(::getpid()) + "_" + std::to_string(free_port()));
    struct Gone {
      fs::path path;
      ~Gone() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } gone{bench};
    fs::create_directories(bench);
    write(bench / "test_solution.py", "from solution import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
    const fs::path solution = bench / "solution.py";
    model.answer_turns_containing(
        kLoopMarker,
        {Lane::turn({call("s1", "write_file", {{"path", solution.string()}, {"content", c.solution}})})});

    const auto started = n.start(std::string("bench_") + c.name,
                                 "coding benchmark: write " + solution.string() +
                                     " in python with a function add(a, b) that returns the sum; run pytest "
                                     "test_solution.py and show output",
                                 bench);
    ASSERT_EQ(started.first, 200) << started.second;
    const json status = n.wait_end(std::string("bench_") + c.name);
    const std::string log = n.node->output();
    EXPECT_NE(log.find("[Operator] Fast path attempt 1: 1 tool calls"), std::string::npos) << log;
    EXPECT_EQ(read_file_bytes(solution), c.solution) << log;
    const bool loop_done = log.find("[Operator] fast path done: direct_tool_loop") != std::string::npos;
    EXPECT_EQ(loop_done, c.complete) << log;
    if (c.complete) {
      EXPECT_EQ(status_word(status), "done") << status << log;
    } else {
      const std::vector<json> thinking = of_type(n.finished_events(started.second["conversation_id"]), "op_thinking");
      EXPECT_TRUE(std::ranges::any_of(thinking, [](const json& e) {
        return e.value("label", "").starts_with("Fast path incomplete: produced 1 item(s), expected 1.");
      })) << json(thinking).dump(1);
    }
  }
}

}  // namespace
}  // namespace sivo::e2e
