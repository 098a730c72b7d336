// The git and worktree tools with a stand-in for the shell runner that runs each command with
// bash in a real repository (what the runner does, minus its sandbox), and a loopback stand-in
// for the app's worktree routes that records what it was sent.
#include "gitops/git_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace sivo::gitops {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

struct GitToolRepo {
  TempDir dir;
  fs::path repo = dir.path() / "repo";
  fs::path private_root = dir.path() / "private";
  std::vector<std::string> commands;

  std::string shell(const std::string& command) {
    ProcessSpec spec;
    spec.program = "bash";
    spec.args = {"-c", command};
    spec.working_dir = repo;
    spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
    const auto r = run_process(spec);
    if (!r) return "Error: " + r.error().message;
    return r->out + (r->err.empty() ? "" : "--- stderr ---\n" + r->err) + "\n(exit code " +
           std::to_string(r->exit_code) + ")";
  }
  ShellToolRunner runner() {
    return [this](const std::string& command, std::chrono::seconds) {
      commands.push_back(command);
      return shell(command);
    };
  }
  GitToolRepo() {
    fs::create_directories(repo);
    fs::create_directories(private_root);
    shell(
        "git init -q -b main && git config user.name T && git config user.email t@x && "
        "printf 'a\\nb\\nc\\n' > f.txt && git add f.txt && git commit -qm one");
  }
};

TEST(GitTools, CommandsTheToolsRun) {
  GitToolRepo r;
  auto run = r.runner();
  run_git_log_tool(run, 500);
  run_git_log_tool(run, std::nullopt);
  run_git_diff_tool(run, true);
  run_git_status_tool(run);
  run_git_blame_tool(run, "f.txt", 1, 2);
  run_git_blame_tool(run, "f.txt", 2, std::nullopt);
  run_git_blame_tool(run, "f.txt", std::nullopt, 2);
  run_git_blame_tool(run, "it's.txt", -1, 2);
  EXPECT_EQ(r.commands, (std::vector<std::string>{"git log --oneline -100", "git log --oneline -10",
                                                  "git diff --staged", "git status --short",
                                                  "git blame -L 1,2 -- 'f.txt'", "git blame -L 2, -- 'f.txt'",
                                                  "git blame -- 'f.txt'", "git blame -- 'it'\\''s.txt'"}));
  EXPECT_EQ(run_git_blame_tool(run, "  ", 1, 2), "Error: file is required for git_blame");
  EXPECT_NE(run_git_blame_tool(run, "f.txt", 2, 3).find("b\n"), std::string::npos);
  EXPECT_EQ(std::string(kCheckpointToolText), "Checkpoint tools are handled at the phase level.");
}

TEST(GitTools, BranchNamesKeepLettersAndDigitsOfAnyScript) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {{"a/b c!", "abc"},         {"fix-1.2_x", "fix-1.2_x"}, {"ветка/№5", "ветка5"},
                        {"修正 バグ", "修正バグ"}, {"/!? ", std::nullopt},     {"x;rm -rf ~", "xrm-rf"}};
  for (const auto& c : cases) EXPECT_EQ(reduce_branch_name(c.in), c.out) << c.in;
}

TEST(GitTools, WorktreeCreateUsesThePrivateRootAndFallsBackToAnExistingBranch) {
  GitToolRepo r;
  auto run = r.runner();
  EXPECT_EQ(run_worktree_create_tool(run, r.private_root, "  "), "Error: branch name is required");
  EXPECT_EQ(run_worktree_create_tool(run, r.private_root, "/!"),
            "Error: branch name contains no valid characters");
  const fs::path folder = r.private_root / "sivo-worktree-abc";
  const std::string created = run_worktree_create_tool(run, r.private_root, "a/b c!");
  EXPECT_TRUE(created.starts_with("Worktree created at: " + folder.string() + "\n")) << created;
  EXPECT_TRUE(fs::exists(folder / "f.txt"));
  EXPECT_NE(r.shell("git worktree list --porcelain").find("locked SIVO manual worktree abc"),
            std::string::npos);
  EXPECT_EQ(run_worktree_delete_tool(run, r.private_root, "a/b c!").find("fatal"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder));

  // The branch exists now: the first form fails, the second attaches it.
  r.commands.clear();
  const std::string again = run_worktree_create_tool(run, r.private_root, "abc");
  EXPECT_TRUE(again.starts_with("Worktree path: " + folder.string() + "\n")) << again;
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_TRUE(r.commands[0].ends_with(" -b 'abc'"));
  EXPECT_EQ(r.shell("git -C '" + folder.string() + "' branch --show-current").substr(0, 4), "abc\n");
}

}  // namespace
}  // namespace sivo::gitops
