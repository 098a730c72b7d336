// The worktree routes through the built binary on a real git repository of the test's own: a
// worktree is added on a new branch, listed, reported as existing on a second add, removed, and a
// name or a repository outside the rules is refused before git runs.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(WorktreeRoutes, AddListAndRemoveAWorktreeOfARealRepository) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(data);
  fs::create_directories(repo);
  std::ofstream(repo / "README.md") << "hello\n";
  const std::string git = "git -C " + shell_quoted(repo.string()) + " ";
  command_output(git + "init -q -b main && " + git + "-c user.email=t@t -c user.name=t add . && " + git +
                 "-c user.email=t@t -c user.name=t commit -qm first");
  ASSERT_TRUE(fs::exists(repo / ".git"));
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), dir.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"x-sivo-local-key", key}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, 30s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const std::string in_repo = "repo_path=" + repo.string();
  const fs::path canonical = fs::canonical(repo);

  const json added =
      call("POST", "/worktrees",
           json{{"repo_path", repo.string()}, {"name", " w1 "}, {"branch", "feature/x"}}.dump());
  ASSERT_EQ(added.value("ok", false), true) << added;
  EXPECT_EQ(added["path"], (canonical / ".sivo-worktrees/w1").string());
  EXPECT_EQ(read_file_bytes(canonical / ".sivo-worktrees/w1/README.md"), "hello\n");

  const json listed = call("GET", "/worktrees?" + in_repo);
  ASSERT_EQ(listed["items"].size(), 2u) << listed;
  EXPECT_EQ(listed["items"][0]["branch"], "main");
  EXPECT_EQ(listed["items"][1]["name"], "w1");
  EXPECT_EQ(listed["items"][1]["branch"], "feature/x");

  const json again = call("POST", "/worktrees", json{{"repo_path", repo.string()}, {"name", "w1"}}.dump());
  EXPECT_EQ(again["message"], "worktree already exists");
  const json detached = call("POST", "/worktrees", json{{"repo_path", repo.string()}, {"name", "w2"}}.dump());
  EXPECT_EQ(detached["branch"], nullptr) << detached;

  struct Refusal {
    json body;
    std::string detail;
  };
  const Refusal refusals[] = {
      {json{{"repo_path", repo.string()}, {"name", "x/../y"}}, "worktree name cannot contain traversal"},
      {json{{"repo_path", repo.string()}, {"name", "w3"}, {"branch", "-x"}},
       "branch name is not safe for automatic worktree creation"},
      {json{{"repo_path", "/etc"}, {"name", "w4"}}, "path is outside the allowed SIVO workspace roots: /etc"},
  };
  for (const Refusal& r : refusals) {
    const json got = call("POST", "/worktrees", r.body.dump());
    EXPECT_EQ(got["ok"], false) << got;
    EXPECT_EQ(got["detail"], r.detail) << r.body;
  }
  EXPECT_FALSE(fs::exists(canonical / ".sivo-worktrees/w3"));

  const json removed = call("DELETE", "/worktrees/w1?" + in_repo);
  EXPECT_EQ(removed.value("ok", false), true) << removed;
  EXPECT_FALSE(fs::exists(canonical / ".sivo-worktrees/w1"));
  EXPECT_EQ(call("DELETE", "/worktrees/w1?" + in_repo)["detail"], "worktree not found");
  EXPECT_EQ(call("GET", "/worktrees?" + in_repo)["items"].size(), 2u) << "w2 stays";

  // A removal names a worktree of the repository: a bad name is refused before any folder is
  // looked at, and a folder git does not know as a worktree is left where it is, with git's words.
  EXPECT_EQ(call("DELETE", "/worktrees/a..b?" + in_repo),
            (json{{"detail", "worktree name cannot contain traversal"}, {"ok", false}}));
  const fs::path stray = canonical / ".sivo-worktrees/stray";
  fs::create_directories(stray);
  const json kept = call("DELETE", "/worktrees/stray?" + in_repo);
  EXPECT_EQ(kept["ok"], false) << kept;
  EXPECT_EQ(kept["path"], stray.string());
  EXPECT_EQ(kept["detail"], "fatal: '" + stray.string() + "' is not a working tree\n") << kept;
  EXPECT_TRUE(fs::exists(stray));
}

}  // namespace
}  // namespace sivo::e2e
