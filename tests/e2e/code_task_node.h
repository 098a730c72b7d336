// What the code-task e2e tests share: the person's checkout (a buggy add and the test that shows
// it) in a temporary git repository, git calls with a fixed identity, and a node whose operator
// lane is a scripted model, with calls of its operator routes and its stored events.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e::code_task {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kTask = "tests/test_calc.py fails; fix calc.py";
inline constexpr const char* kResearchMarker = "RESEARCH phase";
inline constexpr const char* kExecuteMarker = "Sivo Code Agent";
// The execute prompt of a run that is neither a code task nor a small change of one file.
inline constexpr const char* kFullExecuteMarker =
    "You are Sivo Operator in EXECUTE phase — a reliable autonomous agent.";

inline int git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = run_person_git(dir, args);
  return r ? r->exit_code : -1;
}

inline std::string git_out(const fs::path& dir, const std::string& args) {
  return command_output("cd '" + dir.string() + "' && git " + args + " 2>/dev/null");
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The person's checkout: a buggy add and the test that shows it.
inline fs::path make_repo(const fs::path& root, bool commit = true) {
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

// A committed checkout whose README greets "Hello from calc", beside a small calc.py.
inline fs::path make_greeting_repo(const fs::path& root) {
  const fs::path repo = root / "repo";
  write(repo / "README", "Hello from calc\n");
  write(repo / "calc.py", "def add(a, b):\n    return a + b\n");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "greeting-commit"});
  return repo;
}

// The first message of a run that is no code task: the task, the research findings, the plan as
// numbered steps, the git state of the greeting checkout and the instruction to start.
inline void expect_plan_first_message(const std::string& first) {
  EXPECT_TRUE(first.starts_with("Task: ")) << first;
  EXPECT_NE(first.find("\n\nResearch findings:\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\n\nPlan:\n1. "), std::string::npos) << first;
  EXPECT_NE(first.find("--- Git context at execute start ---\ngit status:\n## "), std::string::npos) << first;
  EXPECT_NE(first.find("greeting-commit"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\n\nExecute the plan now. Start with step 1.")) << first;
}

// Every file of the checkout outside .git, with its bytes.
inline std::map<std::string, std::string> snapshot(const fs::path& repo) {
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

inline json call(const std::string& id, const std::string& name, const json& args) {
  return Lane::tool_call(id, name, args);
}

// The execute loop of the fix: it reads, edits, runs the tests and finishes.
inline std::vector<json> fix_turns() {
  return {Lane::turn({call("e1", "read_file", {{"path", "calc.py"}})}),
          Lane::turn(
              {call("e2", "edit_file",
                    {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}})}),
          Lane::turn({call("e3", "bash", {{"command", "python3 -m pytest -q"}})}),
          Lane::turn({call("e4", "task_complete", {{"summary", "add now adds; tests pass"}})})};
}

// The model: a starter breakdown, two research turns, and the given execute loop.
inline std::unique_ptr<Lane> code_lane(std::vector<json> execute = fix_turns(),
                                       json decisions = json::object()) {
  auto lane =
      std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")}, std::move(decisions));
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

// A node that runs every build on the agent kernel, with the system's Python (which has pytest), a
// home of its own under `work` and a short stop wait.
inline std::map<std::string, std::string> kernel_node_env(const fs::path& work, const fs::path& data,
                                                          uint16_t port, uint16_t lane_port) {
  auto env = operator_node_env(data, port, lane_port);
  env["SIVO_OPERATOR_STOP_WAIT_SECS"] = "1";
  env["HOME"] = (work / "home").string();
  env["SIVO_KERNEL_ALL_BUILDS"] = "1";
  env["SIVO_PYTHON"] = "/usr/bin/python3";
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

struct CodeNode {
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<Lane> lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;
  std::string guest;  // a second account's token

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
    const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node->output());
    owner = tokens.owner;
    guest = tokens.guest;
  }
  std::pair<int, json> send(const std::string& method, const std::string& path,
                            const std::string& body = "") const {
    Headers headers{{"Authorization", "Bearer " + owner}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, 10s);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  }
  std::pair<int, json> start(const std::string& session, const std::string& task, const fs::path& project,
                             const std::string& model = "scripted") const {
    return send(
        "POST", "/api/operator",
        json{{"task", task}, {"session_id", session}, {"project_dir", project.string()}, {"model", model}}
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
  // The run's stored events once its closing event is among them: the status may turn final a
  // moment before the last events are stored.
  std::vector<json> finished_events(int64_t conversation) const {
    std::vector<json> out;
    wait_until(
        [&] {
          out = events(conversation);
          return std::ranges::any_of(
              out, [](const json& e) { return e.is_object() && e.value("type", "") == "op_run_finished"; });
        },
        30s);
    return out;
  }
};

inline std::string status_word(const json& status) {
  return status.is_object() && status.contains("status") && status["status"].is_string()
             ? status["status"].get<std::string>()
             : std::string();
}

inline const json* first_of(const std::vector<json>& events, const std::string& type) {
  for (const auto& e : events)
    if (e.value("type", "") == type) return &e;
  return nullptr;
}

inline bool has_label(const std::vector<json>& events, const std::string& part) {
  for (const auto& e : events)
    if (e.value("type", "") == "op_thinking" && e.value("label", "").find(part) != std::string::npos)
      return true;
  return false;
}

}  // namespace sivo::e2e::code_task
