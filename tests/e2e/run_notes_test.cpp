// A run's working notes through the built binary, on a temporary git repository and a scripted
// model: every file a tool of the run writes is measured into the notes as a handle (again when it
// changes), the first write of each file is noted as done, and the notes open with the goal and
// close with how the run ended.
#include "operator/run/run_notes.h"

#include <gtest/gtest.h>

#include "code_task_node.h"
#include "operator/run/task_hash.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace run_notes {

using namespace code_task;

std::string reply_call(const std::string& name, const json& args) {
  return "<tool_call>" + json{{"name", name}, {"args", args}}.dump() + "</tool_call>";
}

// The notes of the node's one run: the lines of the one notes file in its operator-runs folder.
std::vector<json> run_notes(const fs::path& data) {
  std::vector<json> notes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "operator-runs", ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) notes.push_back(json::parse(line, nullptr, false));
  }
  return notes;
}

TEST(RunNotes, EveryFileAToolWritesIsMeasuredAndItsFirstWriteNotedDone) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task",
                  {Lane::turn({}, R"({"understood":"add subtracts; make it sum","plan":["fix","note"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- add returns a - b")});
  const std::string pytest = reply_call("bash", {{"command", "python3 -m pytest -q"}});
  lane->answer_prompts_containing(
      kExecuteMarker,
      {reply_call("read_file", {{"path", "calc.py"}}),
       reply_call("edit_file",
                  {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}) +
           reply_call("write_file", {{"path", "notes.txt"}, {"content", "the sum is wrong\n"}}) + pytest,
       reply_call("edit_file", {{"path", "notes.txt"}, {"old_string", "wrong"}, {"new_string", "right"}}) +
           pytest,
       "I am done."});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const std::string note = (repo / "notes.txt").string();
  const auto started = n.start("notes",
                               "tests/test_calc.py fails; calc.py must sum its two arguments, then write " +
                                   note + " with exactly this content: the sum is right",
                               repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("notes");
  (void)n.finished_events(started.second["conversation_id"]);
  ASSERT_EQ(status_word(status), "done") << status << n.node->output();

  const std::vector<json> notes = run_notes(n.data);
  ASSERT_FALSE(notes.empty()) << n.node->output();
  std::vector<std::string> done, handles;
  for (const json& line : notes) {
    ASSERT_TRUE(line.is_object());
    const std::string text = line.value("text", "");
    if (line.value("kind", "") == "done") done.push_back(text);
    if (line.value("kind", "") == "handle" && text.find("notes.txt") != std::string::npos)
      handles.push_back(text);
  }
  EXPECT_EQ(notes.front().value("kind", ""), "goal");
  EXPECT_EQ(notes.back().value("kind", ""), "finished");
  EXPECT_EQ(notes.back().value("text", ""), "done");

  // Each file the run's tools wrote is noted done once, at its first write, wherever the run
  // keeps its copy of the checkout.
  auto noted = [&done](const std::string& name) {
    return std::ranges::count_if(
        done, [&](const std::string& t) { return t.starts_with("wrote /") && t.ends_with("/" + name); });
  };
  EXPECT_EQ(noted("calc.py"), 1) << notes.size();
  EXPECT_EQ(noted("notes.txt"), 1) << notes.size();

  // The note file's handle was taken at its first write (17 bytes) and taken again, as a change,
  // after its correction (17 bytes, other content); the final measure adds nothing new.
  ASSERT_GE(handles.size(), 2u);
  EXPECT_NE(handles[0].find("notes.txt exists, 17 bytes, sha256 "), std::string::npos) << handles[0];
  EXPECT_NE(handles[1].find("notes.txt is now 17 bytes, sha256 "), std::string::npos) << handles[1];
  EXPECT_NE(handles[1].find(" (was 17 bytes, sha256 "), std::string::npos) << handles[1];
}

// The notes folder is pruned as each build starts. The task's own notes, left by an earlier run
// that finished long ago and older than the folder's other 100 finished files, are what the run
// reads and appends to, so the pruning passes them by; one other file beyond the newest 99 goes.
TEST(RunNotes, AnEarlierRunsNotesOfTheSameTaskOutliveThePruningOfTheFolder) {
  CodeNode n(code_lane());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const std::string task = "tests/test_calc.py fails; calc.py must add its two arguments";
  const fs::path folder = n.data / operator_::kRunNotesFolder;
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const std::string finished = R"({"at":1,"kind":"goal","text":"earlier"})"
                               "\n"
                               R"({"at":2,"kind":"finished","text":"incomplete"})"
                               "\n";
  for (int i = 0; i < 100; ++i) {
    const fs::path other = folder / ("9-other-" + std::to_string(i) + ".jsonl");
    std::ofstream(other) << finished;
    fs::last_write_time(other, now - std::chrono::hours(100 - i));
  }
  // The owner is the node's first account.
  const fs::path own = operator_::run_notes_path(n.data, 1, operator_::compute_task_hash(task));
  std::ofstream(own) << finished;
  fs::last_write_time(own, now - std::chrono::hours(500));

  const auto started = n.start("pruned", task, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("pruned");
  ASSERT_EQ(status_word(status), "done") << status << n.node->output();

  std::vector<std::string> kinds;
  std::ifstream in(own);
  for (std::string line; std::getline(in, line);)
    kinds.push_back(json::parse(line, nullptr, false).value("kind", ""));
  ASSERT_GE(kinds.size(), 4u) << "the task's notes file is gone or was begun anew: " << own;
  EXPECT_EQ(kinds[0], "goal");
  EXPECT_EQ(kinds[1], "finished") << "the earlier run's notes come first";
  EXPECT_EQ(kinds[2], "goal") << "this run's notes follow them";
  EXPECT_EQ(kinds.back(), "finished");
  EXPECT_FALSE(fs::exists(folder / "9-other-0.jsonl")) << "the oldest other finished file was pruned";
  EXPECT_TRUE(fs::exists(folder / "9-other-1.jsonl"));
}

}  // namespace run_notes
}  // namespace sivo::e2e
