// A code task through the built binary: "tests/test_calc.py fails; fix calc.py" handed over POST
// /api/operator on a temporary git repository, against a scripted model on the OpenAI wire with
// native tool calls. The run works in its own worktree (op_workspace_isolation), researches with
// read-only tools, writes its plan file, executes (reads, edits, runs pytest in the sandbox), is
// green at the gate, and reports a patch that applies to the person's checkout, which stays byte
// for byte as it was. A cancel still ends the worktree's life; a repository without a commit gets
// the skip note; a file outside the repository is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTask = "tests/test_calc.py fails; fix calc.py";
constexpr const char* kResearchMarker = "RESEARCH phase";
constexpr const char* kExecuteMarker = "Sivo Code Agent";

int git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = run_person_git(dir, args);
  return r ? r->exit_code : -1;
}

std::string git_out(const fs::path& dir, const std::string& args) {
  return command_output("cd '" + dir.string() + "' && git " + args + " 2>/dev/null");
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The person's checkout: a buggy add and the test that shows it.
fs::path make_repo(const fs::path& root, bool commit = true) {
  const fs::path repo = root / "repo";
  write(repo / "calc.py", "def add(a, b):\n    return a - b\n");
  write(repo / "tests" / "test_calc.py",
        "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  write(repo / "conftest.py", "");
  git(repo, {"init", "-q", "-b", "main"});
  if (commit) {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "calc"});
  }
  return repo;
}

// Every file of the checkout outside .git, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& repo) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), repo).string()] = read_file_bytes(it->path());
  }
  return files;
}

json call(const std::string& id, const std::string& name, const json& args) {
  return Lane::tool_call(id, name, args);
}

// The model: a starter breakdown, two research turns, and an execute loop that reads, edits, runs
// the tests and finishes.
std::unique_ptr<Lane> code_lane() {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase(
      "about to start a task",
      {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
  lane->add_phase(kResearchMarker,
                  {Lane::turn({call("r1", "read_file", {{"path", "calc.py"}}),
                               call("r2", "read_file", {{"path", "tests/test_calc.py"}})},
                              "I'll read the code and its test."),
                   Lane::turn({}, "RESEARCH COMPLETE\n- add returns a - b; the test expects a + b")});
  lane->add_phase(
      kExecuteMarker,
      {Lane::turn({call("e1", "read_file", {{"path", "calc.py"}})}),
       Lane::turn(
           {call("e2", "edit_file",
                 {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}})}),
       Lane::turn({call("e3", "bash", {{"command", "python3 -m pytest -q"}})}),
       Lane::turn({call("e4", "task_complete", {{"summary", "add now adds; tests pass"}})})});
  return lane;
}

struct CodeNode {
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<Lane> lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  explicit CodeNode(std::unique_ptr<Lane> l, std::map<std::string, std::string> more = {})
      : lane(std::move(l)) {
    std::map<std::string, std::string> extra = {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane->port())},
                                                {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                                {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                                // The system's interpreter, which has pytest, for the
                                                // checks and inside the sandbox.
                                                {"SIVO_PYTHON", "/usr/bin/python3"},
                                                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                {"SIVO_OPERATOR_STOP_WAIT_SECS", "5"}};
    for (auto& [k, v] : more) extra[k] = v;
    node = std::make_unique<NodeProcess>(headless_node_env(data, port, lane->port(), extra), work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }
  std::pair<int, json> send(const std::string& method, const std::string& path,
                            const std::string& body = "") const {
    Headers headers{{"Authorization", "Bearer " + owner}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, 10s);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  }
  std::pair<int, json> start(const std::string& session, const std::string& task,
                             const fs::path& project) const {
    return send(
        "POST", "/api/operator",
        json{
            {"task", task}, {"session_id", session}, {"project_dir", project.string()}, {"model", "scripted"}}
            .dump());
  }
  json wait_end(const std::string& session) const {
    json status;
    wait_until(
        [&] {
          status = send("GET", "/api/operator/status?session_id=" + session).second;
          if (!status.is_object()) return false;
          const std::string s = status.value("status", "");
          return !s.empty() && s != "running" && s != "started" && s != "queued" && s != "cancelling";
        },
        120s);
    return status;
  }
  // The run's stored events, in order.
  std::vector<json> events(int64_t conversation) const {
    std::vector<json> out;
    for (const auto& row :
         read_node_column(data / "sivora.db", "SELECT payload FROM operator_events WHERE conversation_id = " +
                                                  std::to_string(conversation) + " ORDER BY id"))
      out.push_back(json::parse(row, nullptr, false));
    return out;
  }
};

std::string status_word(const json& status) {
  return status.is_object() && status.contains("status") && status["status"].is_string()
             ? status["status"].get<std::string>()
             : std::string();
}

const json* first_of(const std::vector<json>& events, const std::string& type) {
  for (const auto& e : events)
    if (e.value("type", "") == type) return &e;
  return nullptr;
}

bool has_label(const std::vector<json>& events, const std::string& part) {
  for (const auto& e : events)
    if (e.value("type", "") == "op_thinking" && e.value("label", "").find(part) != std::string::npos)
      return true;
  return false;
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

}  // namespace
}  // namespace sivo::e2e
