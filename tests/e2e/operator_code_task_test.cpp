// A code task through the built binary: "tests/test_calc.py fails; fix calc.py" handed over POST
// /api/operator on a temporary git repository, against a scripted model on the OpenAI wire with
// native tool calls. The run works in its own worktree (op_workspace_isolation), researches with
// read-only tools, writes its plan file, executes (reads, edits, runs pytest in the sandbox), is
// green at the gate, and reports a patch that applies to the person's checkout, which stays byte
// for byte as it was. A cancel still ends the worktree's life; a repository without a commit gets
// the skip note; a file outside the repository is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// Some tool_result event of the tool carries the text in its result.
bool tool_result_shows(const std::vector<json>& events, const std::string& tool, const std::string& text) {
  return std::ranges::any_of(events, [&](const json& e) {
    return e.value("type", "") == "tool_result" && e.value("tool", "") == tool &&
           e["result"].dump().find(text) != std::string::npos;
  });
}

// The execute loop of the fix: it reads, edits, runs the tests and finishes.
std::vector<json> fix_turns() {
  return {Lane::turn({call("e1", "read_file", {{"path", "calc.py"}})}),
          Lane::turn(
              {call("e2", "edit_file",
                    {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}})}),
          Lane::turn({call("e3", "bash", {{"command", "python3 -m pytest -q"}})}),
          Lane::turn({call("e4", "task_complete", {{"summary", "add now adds; tests pass"}})})};
}

// The model: a starter breakdown, two research turns, and the given execute loop.
std::unique_ptr<Lane> code_lane(std::vector<json> execute = fix_turns()) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase(
      "about to start a task",
      {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
  lane->add_phase(kResearchMarker,
                  {Lane::turn({call("r1", "read_file", {{"path", "calc.py"}}),
                               call("r2", "read_file", {{"path", "tests/test_calc.py"}})},
                              "I'll read the code and its test."),
                   Lane::turn({}, "RESEARCH COMPLETE\n- add returns a - b; the test expects a + b")});
  lane->add_phase(kExecuteMarker, std::move(execute));
  return lane;
}

TEST(OperatorCodeTask, FixesTheFailingTestInItsWorktreeAndHandsBackAPatchThatApplies) {
  CodeNode n(code_lane());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto before = snapshot(repo);
  const std::string head = git_out(repo, "rev-parse HEAD");

  const auto started = n.start("code1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const int64_t conversation = started.second["conversation_id"];
  const json status = n.wait_end("code1");
  const std::vector<json> events = n.events(conversation);
  std::string types;
  for (const auto& e : events) types += e.value("type", "") + " ";

  const json* isolation = first_of(events, "op_workspace_isolation");
  ASSERT_TRUE(isolation) << types << n.node->output();
  const fs::path worktree = (*isolation)["worktree_root"].get<std::string>();
  EXPECT_EQ((*isolation)["base_head"].get<std::string>() + "\n", head);
  EXPECT_NE(worktree.string().find("sivo-operator-code-worktrees"), std::string::npos);

  // Research read the code with read-only tools; the plan file names the project's own tests.
  bool researched = false, edited = false, tested = false;
  for (const auto& e : events) {
    if (e.value("type", "") != "tool_call") continue;
    researched = researched || (e.value("phase", "") == "research" && e.value("tool", "") == "read_file");
    edited = edited || e.value("tool", "") == "edit_file";
    tested =
        tested || (e.value("tool", "") == "bash" && e["args"].dump().find("pytest") != std::string::npos);
  }
  EXPECT_TRUE(researched) << types;
  const json* plan = nullptr;
  for (const auto& e : events)
    if (!plan && e.value("type", "") == "op_run_plan" && e.contains("path")) plan = &e;
  ASSERT_TRUE(plan) << types;
  EXPECT_EQ((*plan)["path"], (worktree / ".sivo" / "plan.json").string());
  EXPECT_EQ((*plan)["total"], 3);
  EXPECT_TRUE(edited) << types;
  EXPECT_TRUE(tested) << types;
  EXPECT_TRUE(has_label(events, "✓ The project's own tests pass at the gate")) << types << n.node->output();

  // The evidence's patch applies to the person's checkout and makes its test pass.
  const json* diff = first_of(events, "op_worktree_diff");
  ASSERT_TRUE(diff) << types;
  const std::string evidence = (*diff)["summary"];
  const std::string marker = "===FULL PATCH (git apply -p1 <this>)===\n";
  ASSERT_NE(evidence.find(marker), std::string::npos);
  // The patch the run saved before its worktree went is the one the evidence shows (the stored
  // event's text has lost its last line break to the store's line-by-line redaction).
  const fs::path store = n.data / "worktree_patches";
  ASSERT_TRUE(fs::is_directory(store)) << n.node->output();
  const fs::path patch = fs::directory_iterator(store)->path();
  const std::string shown = evidence.substr(evidence.find(marker) + marker.size());
  EXPECT_EQ(read_file_bytes(patch), shown + (shown.ends_with("\n") ? "" : "\n"));
  EXPECT_NE(shown.find("+    return a + b"), std::string::npos);
  EXPECT_EQ(evidence.find(".sivo"), std::string::npos) << "the run's notes stay out of the patch";
  EXPECT_EQ(git(repo, {"apply", "--check", patch.string()}), 0) << evidence;
  const fs::path copy = n.work.path() / "copy";
  ASSERT_EQ(git(n.work.path(), {"clone", "-q", repo.string(), copy.string()}), 0);
  ASSERT_EQ(git(copy, {"apply", patch.string()}), 0);
  EXPECT_NE(command_output("cd '" + copy.string() +
                           "' && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q 2>&1")
                .find("1 passed"),
            std::string::npos);

  // The person's checkout is as it was; the worktree and its branch are gone.
  EXPECT_EQ(snapshot(repo), before);
  EXPECT_EQ(git_out(repo, "status --porcelain"), "");
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_EQ(git_out(repo, "branch --list 'sivo/operator/*'"), "");
  const json* life = first_of(events, "op_worktree_lifecycle");
  ASSERT_TRUE(life);
  EXPECT_EQ((*life)["removed"], true);

  // The final report.
  EXPECT_EQ(status_word(status), "done") << status << types;
  const json* finished = first_of(events, "op_run_finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["status"], "done");
  EXPECT_NE((*finished)["summary"].get<std::string>().find("Worktree isolation evidence"), std::string::npos);
}

TEST(OperatorCodeTask, ACancelEndsTheWorktreesLifeAndLeavesNoWorktreeOrBranch) {
  auto lane = code_lane();
  lane->hold(kExecuteMarker);
  Lane* held = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto before = snapshot(repo);
  const auto started = n.start("code2", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_TRUE(held->wait_held(60s)) << n.node->output();
  const auto cancel = n.send("POST", "/api/operator/sessions/code2/cancel");
  ASSERT_EQ(cancel.first, 200) << cancel.second;
  const json status = n.wait_end("code2");
  EXPECT_EQ(status_word(status), "cancelled") << status;
  held->release();
  ASSERT_TRUE(wait_until(
      [&] { return git_out(repo, "worktree list --porcelain").find("sivo-operator") == std::string::npos; },
      20s))
      << git_out(repo, "worktree list --porcelain") << n.node->output();
  EXPECT_EQ(git_out(repo, "branch --list 'sivo/operator/*'"), "");
  const fs::path base = n.data / "tmp" / "sivo-operator-code-worktrees";
  EXPECT_TRUE(!fs::exists(base) || fs::is_empty(base));
  EXPECT_EQ(snapshot(repo), before);
}

TEST(OperatorCodeTask, ARepositoryWithoutCommitsGetsTheSkipNoteAndAnOutsideFileIsRefused) {
  CodeNode n(code_lane());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  TempDir other;
  const fs::path unborn = make_repo(other.path(), false);
  const auto first = n.start("code3", kTask, unborn);
  ASSERT_EQ(first.first, 200) << first.second;
  n.wait_end("code3");
  const auto skipped = n.events(first.second["conversation_id"]);
  EXPECT_TRUE(has_label(skipped, "Worktree isolation skipped: the repository has no commits yet"))
      << n.node->output();
  EXPECT_FALSE(first_of(skipped, "op_workspace_isolation"));

  const fs::path repo = make_repo(n.work.path());
  const fs::path outside = n.work.path() / "elsewhere" / "other.py";
  write(outside, "def other():\n    return 1\n");
  const auto refused = n.start("code4", "fix the bug in " + outside.string(), repo);
  ASSERT_EQ(refused.first, 200) << refused.second;
  const json status = n.wait_end("code4");
  EXPECT_NE(status_word(status), "done") << status;
  const auto events = n.events(refused.second["conversation_id"]);
  EXPECT_FALSE(first_of(events, "op_workspace_isolation"));
  const json* error = first_of(events, "op_error");
  ASSERT_TRUE(error) << n.node->output();
  EXPECT_NE((*error)["error"].get<std::string>().find("targets paths outside"), std::string::npos) << *error;
  EXPECT_EQ(read_file_bytes(outside), "def other():\n    return 1\n");
}

// The model's write leaves a name that is never defined: the write's own compile check passes,
// but the checks after the call name the name and its line in the tool message of the next model
// request; the model fixes it, the tests pass and the run is done.
TEST(OperatorCodeTask, AnErrorTheWriteLeftReachesTheNextModelTurnWithItsLine) {
  auto lane = code_lane(
      {Lane::turn({call(
           "w1", "write_file",
           {{"path", "calc.py"}, {"content", "def add(a, b):\n    total = a + b\n    return totl\n"}})}),
       Lane::turn(
           {call("w2", "edit_file",
                 {{"path", "calc.py"}, {"old_string", "return totl"}, {"new_string", "return total"}})}),
       Lane::turn({call("w3", "bash", {{"command", "python3 -m pytest -q"}})}),
       Lane::turn({call("w4", "task_complete", {{"summary", "add adds; tests pass"}})})});
  Lane* model = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("check1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("check1");

  // The execute phase's requests: the one after the write carries the finding in the write's own
  // tool message; the one after the fix carries none.
  const std::vector<json> turns = model->completions_containing(kExecuteMarker);
  ASSERT_GE(turns.size(), 3u) << n.node->output();
  auto tool_message = [](const json& body, const std::string& id) {
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
    return std::string();
  };
  const std::string after_write = tool_message(turns[1], "w1");
  // (The pre-write checkpoint's note comes first, then the executor's note of where the relative
  // path landed.)
  EXPECT_TRUE(after_write.starts_with("[write_file] [checkpoint] Git checkpoint recorded at "))
      << after_write;
  EXPECT_NE(after_write.find("\nWORKTREE REMAP: calc.py -> "), std::string::npos) << after_write;
  EXPECT_NE(after_write.find("\nOK - wrote "), std::string::npos) << after_write;
  EXPECT_NE(after_write.find("[syntax OK (py)]"), std::string::npos) << after_write;
  EXPECT_NE(after_write.find("calc.py:3): your edit references `totl`"), std::string::npos) << after_write;
  const std::string after_fix = tool_message(turns[2], "w2");
  EXPECT_NE(after_fix.find("\nOK - edited "), std::string::npos) << after_fix;
  EXPECT_EQ(after_fix.find("UNDEFINED NAME"), std::string::npos) << after_fix;

  // The finding is in the run's events too; the run ends done with the fixed file in its patch.
  const std::vector<json> events = n.events(started.second["conversation_id"]);
  EXPECT_TRUE(tool_result_shows(events, "write_file", "UNDEFINED NAME"));
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
  const json* diff = first_of(events, "op_worktree_diff");
  ASSERT_TRUE(diff);
  const std::string patch = (*diff)["summary"];
  EXPECT_NE(patch.find("+    return total"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("totl"), std::string::npos) << patch;
}

// A code project with Rust beside its Python: the run's model starts with the project's
// navigation context, whose definitions come from the language server the node is told to ask.
TEST(OperatorCodeTask, TheRunStartsWithTheLanguageServersNavigationContext) {
  auto lane = code_lane();
  Lane* model = lane.get();
  CodeNode n(std::move(lane),
             {{"SIVO_LSP_AUTOGEN", "1"},
              {"RUST_ANALYZER", std::string(SIVO_CHECKS_TESTDATA) + "/fake_language_server.py"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  TempDir other;
  const fs::path repo = other.path() / "repo";
  write(repo / "Cargo.toml", "[package]\nname = \"shop\"\nversion = \"0.1.0\"\n");
  write(repo / "src" / "cart.rs",
        "pub struct Cart {\n    items: u8,\n}\n\npub fn calc_total(c: &Cart) -> u8 {\n    c.items\n}\n");
  (void)make_repo(other.path());
  const auto started = n.start("nav1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("nav1");

  const std::vector<json> turns = model->completions_containing(kExecuteMarker);
  ASSERT_FALSE(turns.empty()) << n.node->output();
  const std::string system = turns[0]["messages"][0].value("content", "");
  EXPECT_NE(system.find("PROJECT MAP — "), std::string::npos) << system;
  EXPECT_NE(system.find("- calc.py [rank="), std::string::npos) << system;
  EXPECT_NE(system.find("SEMANTIC NAV CONTEXT (LSP-backed"), std::string::npos) << system;
  EXPECT_NE(system.find("- calc_total @ src/cart.rs:5 [rs/lsp] — pub fn calc_total(c: &Cart) -> u8 {"),
            std::string::npos)
      << system;
}

// A coding benchmark: the solution's own test file lies beside it in the run's folder. The edit
// that fixes the solution passes its check, the benchmark's tests run in the sandbox and pass, and
// the execute phase ends there, done, without another model turn.
TEST(OperatorCodeTask, ABenchmarkSolutionWhoseOwnTestsPassAfterTheEditEndsTheExecutePhase) {
  auto lane =
      code_lane({Lane::turn({call(
                     "b1", "edit_file",
                     {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}})}),
                 Lane::turn({call("b2", "read_file", {{"path", "calc.py"}})}),
                 Lane::turn({call("b3", "task_complete", {{"summary", "add adds"}})})});
  Lane* model = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // The benchmark's folder is where such tasks keep it; the run works in its own worktree of it.
  const fs::path bench =
      fs::path("/tmp") / ("bench_sivo_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(free_port()));
  struct Gone {
    fs::path path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } gone{bench};
  const fs::path repo = make_repo(bench, false);
  write(repo / "test_solution.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "bench"});
  const auto started = n.start("bench1",
                               "coding benchmark: fix " + (repo / "calc.py").string() +
                                   " in python so that pytest test_solution.py passes",
                               repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("bench1");

  EXPECT_EQ(model->completions_containing(kExecuteMarker).size(), 1u) << n.node->output();
  const std::vector<json> events = n.events(started.second["conversation_id"]);
  EXPECT_TRUE(tool_result_shows(events, "edit_file", "[benchmark-pytest] PASS test_solution.py"))
      << n.node->output();
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
}

}  // namespace
}  // namespace sivo::e2e
