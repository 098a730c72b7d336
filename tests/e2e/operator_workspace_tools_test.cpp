// The operator's worktree, workspace and studio tools through the built binary, called by the
// scripted model from the direct tool loop. On a repository of the test's own named as the node's
// repository (SIVO_REPO_ROOT) the run adds a worktree on a new branch, lists the worktrees, and asks
// for one under a name that climbs out: git holds the one worktree afterwards, checked out with the
// repository's files, and the refused name made nothing; the run's own folder is left alone. The
// studio catalogue, the workspace list, a new workspace, a starter project on disk and the
// inventory of the node's tool families come from the node's own routes and tables. The glob tool
// finds files by name in the run's folder, newest first.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kLoopMarker = "You are an operator. Use the provided tools to complete the task.";
constexpr const char* kTask = "Create note1.txt through note2.txt, each file with a line of content about cats.";

json small_read() {
  return {{"makes", "file"},     {"interactive", false}, {"changes_files", true},
          {"needs_tools", true}, {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I'll do it."}};
}

// The run's tool outputs of one tool, in order. An answer reaches the panel as a JSON object with
// the call's status beside its members, or under "output" (a text, read here as JSON when it is).
std::vector<json> outputs_of(const std::vector<json>& events, const std::string& tool) {
  std::vector<json> out;
  for (const json& e : events) {
    if (!e.is_object() || e.value("type", "") != "tool_result" || e.value("tool", "") != tool) continue;
    if (!e.contains("result") || !e["result"].is_object()) continue;
    json result = e["result"];
    if (result.contains("output")) {
      const json& output = result["output"];
      out.push_back(output.is_string() ? json::parse(output.get<std::string>(), nullptr, false) : output);
      continue;
    }
    result.erase("status");
    result.erase("status_mark");
    out.push_back(std::move(result));
  }
  return out;
}

// The refusal text a call was answered with ("" when it was not a text).
std::string refusal_of(const std::vector<json>& events, const std::string& tool, size_t nth) {
  size_t seen = 0;
  for (const json& e : events) {
    if (!e.is_object() || e.value("type", "") != "tool_result" || e.value("tool", "") != tool) continue;
    if (seen++ != nth) continue;
    return e.contains("result") && e["result"].is_object() ? e["result"].value("output", "") : "";
  }
  return "";
}

// The node's environment for a run of the direct loop of a small request (the one-file-at-a-time
// route would take the two notes first), with `more` beside it.
std::map<std::string, std::string> loop_env(std::map<std::string, std::string> more) {
  more["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  more["SIVO_OPERATOR_SEQUENTIAL_MULTIFILE"] = "off";
  return more;
}

// Runs the request in a folder of its own: the model answers the loop with `turns`, then writes
// the two notes the request asks for. The run's stored events once it ended.
std::vector<json> run_loop(const CodeNode& n, Lane& model, std::vector<json> turns, const std::string& session) {
  turns.push_back(Lane::turn({call("n1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
                              call("n2", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}})}));
  model.answer_turns_containing(kLoopMarker, std::move(turns));
  const fs::path project = n.work.path() / "proj";
  fs::create_directories(project);
  const auto started = n.start(session, kTask, project);
  EXPECT_EQ(started.first, 200) << started.second;
  if (started.first != 200) return {};
  n.wait_end(session);
  return n.finished_events(started.second["conversation_id"]);
}

TEST(OperatorWorktreeTools, TheRunAddsAndListsAWorktreeOfTheNodesRepository) {
  TempDir fixture;
  const fs::path node_repo = make_repo(fixture.path());
  const fs::path canonical = fs::canonical(node_repo);

  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane),
             loop_env({{"SIVO_REPO_ROOT", node_repo.string()}, {"HOME", (fixture.path() / "home").string()}}));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // The run itself works in another folder, which the worktree tools leave alone.
  const std::vector<json> events = run_loop(
      n, model,
      {Lane::turn({call("w1", "create_worktree", {{"name", "side-quest"}, {"branch", "feature/side"}})}),
       Lane::turn({call("w2", "list_worktrees", json::object()),
                   call("w3", "create_worktree", {{"name", "../escape"}})})},
      "worktrees1");
  const fs::path project = n.work.path() / "proj";

  const std::vector<json> created = outputs_of(events, "create_worktree");
  ASSERT_EQ(created.size(), 2u) << n.node->output();
  const json& added = created[0];
  EXPECT_EQ(added.value("ok", false), true) << added;
  EXPECT_EQ(added["branch"], "feature/side");
  const fs::path worktree = canonical / ".sivo-worktrees" / "side-quest";
  EXPECT_EQ(added["path"], worktree.string());
  EXPECT_EQ(read_file_bytes(worktree / "calc.py"), "def add(a, b):\n    return a - b\n");
  EXPECT_EQ(git_out(worktree, "rev-parse --abbrev-ref HEAD"), "feature/side\n");

  const json& refused = created[1];
  EXPECT_EQ(refused.value("ok", true), false) << refused;
  EXPECT_FALSE(refused.value("detail", "").empty()) << refused;
  EXPECT_FALSE(fs::exists(canonical / ".sivo-worktrees" / "escape"));
  EXPECT_FALSE(fs::exists(canonical / "escape"));

  const std::vector<json> listed = outputs_of(events, "list_worktrees");
  ASSERT_EQ(listed.size(), 1u) << n.node->output();
  const json& list = listed[0];
  EXPECT_EQ(list["repo_root"], canonical.string()) << list;
  ASSERT_EQ(list["items"].size(), 2u) << list;
  EXPECT_EQ(list["items"][0]["branch"], "main");
  EXPECT_EQ(list["items"][1]["name"], "side-quest");
  EXPECT_EQ(list["items"][1]["branch"], "feature/side");

  // What git itself holds; the run's own folder has no worktree of its own.
  const std::string porcelain = git_out(node_repo, "worktree list --porcelain");
  EXPECT_NE(porcelain.find("worktree " + worktree.string() + "\n"), std::string::npos) << porcelain;
  EXPECT_FALSE(fs::exists(project / ".sivo-worktrees"));
}

TEST(OperatorWorkspaceTools, TheStudioAndWorkspaceToolsAnswerFromTheNodesOwnRoutes) {
  TempDir home;
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane), loop_env({{"HOME", home.path().string()}}));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const std::vector<json> events = run_loop(
      n, model,
      {Lane::turn({call("s1", "list_workspaces", json::object()), call("s2", "studio_catalog", json::object()),
                   call("s3", "internal_systems", {{"request", "my calendar, my inbox, the browser and the gpu"}}),
                   call("s4", "internal_systems", {{"request", "make a folder for the clips"}}),
                   call("s5", "create_workspace", {{"name", "Bee garden"}}),
                   call("s6", "create_workspace", {{"name", "   "}}),
                   call("s7", "bootstrap_project", {{"kind", "website"}, {"name", "Bee Site"}})})},
      "studio1");

  const std::vector<json> catalogue = outputs_of(events, "studio_catalog");
  ASSERT_EQ(catalogue.size(), 1u) << n.node->output();
  ASSERT_EQ(catalogue[0]["apps"].size(), 13u) << catalogue[0];
  int driven = 0;
  for (const json& app : catalogue[0]["apps"]) driven += app.contains("agent_api") ? 1 : 0;
  EXPECT_EQ(driven, 5);

  const std::vector<json> lists = outputs_of(events, "list_workspaces");
  ASSERT_EQ(lists.size(), 1u) << n.node->output();
  EXPECT_EQ(lists[0], json::array()) << "a new node has no workspaces";
  // The owner's list afterwards, read from the route the tool calls.
  const json listed = n.send("GET", "/workspaces").second;
  std::vector<std::string> names;
  for (const json& w : listed) names.push_back(w.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Bee garden", "Bee Site"})) << listed;

  const std::vector<json> made = outputs_of(events, "create_workspace");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], (json{{"id", 1}, {"name", "Bee garden"}}));
  EXPECT_NE(refusal_of(events, "create_workspace", 1).find("missing required argument `name`"), std::string::npos)
      << "a blank name is refused before any request: " << made[1];

  const std::vector<json> started_project = outputs_of(events, "bootstrap_project");
  ASSERT_EQ(started_project.size(), 1u);
  EXPECT_EQ(started_project[0].value("ok", false), true) << started_project[0];
  const fs::path site = home.path() / "SivoProjects" / "bee-site";
  EXPECT_EQ(started_project[0]["path"], site.string());
  EXPECT_TRUE(fs::is_regular_file(site / "index.html"));
  EXPECT_NE(read_file_bytes(site / "index.html").find("Bee Site"), std::string::npos);

  const std::vector<json> inventory = outputs_of(events, "internal_systems");
  ASSERT_EQ(inventory.size(), 2u);
  EXPECT_EQ(inventory[0]["kind"], "sivo_internal_systems_manifest");
  EXPECT_EQ(inventory[0]["matched_systems"],
            json::array({"calendar_tasks", "email", "models_runtime", "web_research"}))
      << inventory[0]["matched_systems"];
  EXPECT_EQ(inventory[0]["p10_smoke_ready"], true);
  EXPECT_NE(refusal_of(events, "internal_systems", 1).find("You already have the shell: call the bash tool directly"),
            std::string::npos)
      << "a request about a folder is sent to the shell";
}

// The glob tool, called by the loop, lists the run's files whose names match, most recently changed first (a pattern without "/" at any depth, braces for either
// ending), keeps to its limit, and refuses an excluding pattern and a folder outside the run's.
TEST(OperatorWorkspaceTools, GlobFindsTheRunsFilesByNameNewestFirstAndStaysInItsFolder) {
  TempDir home;
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane), loop_env({{"HOME", home.path().string()}}));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path project = n.work.path() / "proj";
  const auto put = [&](const std::string& name, int age_minutes) {
    fs::create_directories((project / name).parent_path());
    std::ofstream(project / name) << "x\n";
    fs::last_write_time(project / name, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
  };
  put("src/old.test.ts", 30);
  put("src/deep/new.test.ts", 1);
  put("src/app.ts", 2);
  put("config.yml", 20);
  put("ci/build.yaml", 5);
  put("notes.txt", 3);
  std::ofstream(n.work.path() / "outside.txt") << "not the run's\n";

  const std::vector<json> events =
      run_loop(n, model,
               {Lane::turn({call("g1", "glob", {{"pattern", "**/*.test.ts"}}),
                            call("g2", "glob", {{"pattern", "*.{yml,yaml}"}}),
                            call("g3", "glob", {{"pattern", "*.ts"}, {"limit", 1}}),
                            call("g4", "glob", {{"pattern", "!*.ts"}}),
                            call("g5", "glob", {{"pattern", "*.txt"}, {"path", ".."}}),
                            call("g6", "glob", {{"pattern", "*.txt"}, {"path", n.work.path().string()}})})},
               "glob1");

  const auto answer = [&](size_t nth) { return refusal_of(events, "glob", nth); };
  // Each listed name, in the order given, and no other file of the folder.
  const auto lists_in_order = [](const std::string& text, const std::vector<std::string>& names,
                                 const std::vector<std::string>& absent) {
    size_t from = 0;
    for (const std::string& name : names) {
      const size_t at = text.find(name, from);
      if (at == std::string::npos) return false;
      from = at + name.size();
    }
    for (const std::string& name : absent)
      if (text.find(name) != std::string::npos) return false;
    return true;
  };
  const std::string tests = answer(0);
  EXPECT_TRUE(tests.starts_with("2 file(s) matching '**/*.test.ts'")) << tests;
  EXPECT_TRUE(lists_in_order(tests, {"new.test.ts", "old.test.ts"}, {"app.ts", "config.yml"})) << tests;
  const std::string configs = answer(1);
  EXPECT_TRUE(configs.starts_with("2 file(s)")) << configs;
  EXPECT_TRUE(lists_in_order(configs, {"build.yaml", "config.yml"}, {".ts", "notes.txt"})) << configs;
  const std::string one = answer(2);
  EXPECT_TRUE(one.starts_with("3 file(s) matching '*.ts'")) << one;
  EXPECT_NE(one.find("showing 1 of them"), std::string::npos) << one;
  EXPECT_TRUE(lists_in_order(one, {"new.test.ts"}, {"app.ts", "old.test.ts"})) << one;
  EXPECT_NE(answer(3).find("which means EXCLUDE rather than find"), std::string::npos) << answer(3);
  EXPECT_TRUE(answer(4).starts_with("Error: refused path traversal ('..')")) << answer(4);
  EXPECT_NE(answer(5).find("is outside the project folder"), std::string::npos) << answer(5);
  for (size_t nth : {4, 5}) EXPECT_EQ(answer(nth).find("outside.txt"), std::string::npos) << answer(nth);
}

}  // namespace
}  // namespace sivo::e2e
