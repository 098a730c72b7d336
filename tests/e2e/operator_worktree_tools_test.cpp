// The operator's worktree tools through the built binary, on a repository of the test's own named
// as the node's repository (SIVO_REPO_ROOT): the scripted model adds a worktree on a new branch,
// lists the worktrees, and asks for one under a name that climbs out; git holds the one worktree
// afterwards, checked out with the repository's files, and the refused name made nothing. The run
// itself works in another folder, which the worktree tools leave alone.
#include <gtest/gtest.h>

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

// The run's tool outputs of one tool, in order: a JSON answer reaches the panel as its object, a
// text one under "output".
std::vector<json> outputs_of(const std::vector<json>& events, const std::string& tool) {
  std::vector<json> out;
  for (const json& e : events) {
    if (!e.is_object() || e.value("type", "") != "tool_result" || e.value("tool", "") != tool) continue;
    if (!e.contains("result") || !e["result"].is_object()) continue;
    const json& result = e["result"];
    out.push_back(result.contains("output") && result["output"].is_string()
                      ? json::parse(result["output"].get<std::string>(), nullptr, false)
                      : result);
  }
  return out;
}

TEST(OperatorWorktreeTools, TheRunAddsAndListsAWorktreeOfTheNodesRepository) {
  TempDir fixture;
  const fs::path node_repo = make_repo(fixture.path());
  const fs::path canonical = fs::canonical(node_repo);

  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  // The direct loop of a small request: the one-file-at-a-time route would take the two notes first.
  CodeNode n(std::move(lane), {{"SIVO_REPO_ROOT", node_repo.string()},
                               {"SIVO_LLAMA_PORT", std::to_string(free_port())},
                               {"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "off"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn({call("w1", "create_worktree", {{"name", "side-quest"}, {"branch", "feature/side"}})}),
       Lane::turn({call("w2", "list_worktrees", json::object()),
                   call("w3", "create_worktree", {{"name", "../escape"}})}),
       Lane::turn({call("w4", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
                   call("w5", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}})})});
  // The run itself works in another folder, which the worktree tools leave alone.
  const fs::path project = n.work.path() / "proj";
  fs::create_directories(project);

  const auto started = n.start("worktrees1", kTask, project);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("worktrees1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);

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

}  // namespace
}  // namespace sivo::e2e
