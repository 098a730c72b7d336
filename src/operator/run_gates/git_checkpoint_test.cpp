// The opt-in git checkpoint on real repositories: only the run's files committed under the
// product's identity, a repository with other changes left alone, and the switch and marker that
// opt in.
#include "operator/run_gates/git_checkpoint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "gitops/gitops.h"
#include "operator/testing/git_says.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::run_gates {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;
using nlohmann::json;

using sivo::operator_::testing::git_says;

TEST(GitCheckpointText, PorcelainPathsAndTheCommitTitle) {
  using namespace std::string_literals;
  const std::string porcelain = " M src\\a.py\0R  new.txt\0old.txt\0?? b.md\0x\0"s;
  EXPECT_EQ(read_porcelain_paths(porcelain),
            (std::set<std::string>{"src/a.py", "new.txt", "old.txt", "b.md"}));
  EXPECT_TRUE(read_porcelain_paths("").empty());

  EXPECT_EQ(checkpoint_title(""), "sivo checkpoint: verified operator change");
  EXPECT_EQ(checkpoint_title("Fixed the\nadder\x01 "), "sivo checkpoint: Fixed the adder");
  EXPECT_EQ(checkpoint_title("  Fixed   the\t adder  \n\n now "), "sivo checkpoint: Fixed the adder now");
  const std::string sixty(60, 'x');
  EXPECT_EQ(checkpoint_title(sixty), "sivo checkpoint: " + std::string(48, 'x') + "…");
  const std::string body = checkpoint_body({"a.py", "src/b.py"});
  EXPECT_TRUE(
      body.starts_with("Verified by Sivo Operator before checkpoint.\n\nFiles:\n- a.py\n- src/b.py\n\n"))
      << body;
  EXPECT_NE(body.find("Co-authored-by: Sivo <"), std::string::npos);
}

class GitCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gitops::run_git_command(repo, {"init", "-q"}));
    put_file(repo / "src" / "a.py", "x = 1\n");
    put_file(repo / "notes.txt", "notes\n");
    ASSERT_TRUE(gitops::run_git_command(repo, {"add", "-A"}));
    gitops::GitCallOptions who{.identity = gitops::GitIdentity{"Person", "person@example.com"}};
    ASSERT_TRUE(gitops::run_git_command(repo, {"commit", "-q", "-m", "start"}, who));
    base = git_says(repo, "rev-parse HEAD");
    ASSERT_FALSE(base.empty());
  }
  std::string checkpoint(const Env& env, const std::vector<std::string>& changed) {
    return git_auto_checkpoint(env, "Fixed the adder", changed,
                               [this](json e) { labels.push_back(e["label"]); });
  }
  sivo::testing::TempDir dir;
  fs::path repo = dir.path();
  std::string base;
  std::vector<std::string> labels;
};

TEST_F(GitCheckpoint, AnOptedInRepositoryGetsOnlyTheRunsFilesUnderTheProductsIdentity) {
  // The person opted the repository in and committed the marker.
  put_file(repo / ".sivora" / "git_auto_checkpoint", "");
  ASSERT_TRUE(gitops::run_git_command(repo, {"add", "-A"}));
  ASSERT_TRUE(gitops::run_git_command(repo, {"commit", "-q", "-m", "opt in"},
                                      {.identity = gitops::GitIdentity{"Person", "person@example.com"}}));
  base = git_says(repo, "rev-parse HEAD");
  put_file(repo / "src" / "a.py", "x = 2\n");
  const MapEnv env;
  const std::string sentence = checkpoint(env, {(repo / "src" / "a.py").string()});
  const std::string head = git_says(repo, "rev-parse HEAD");
  ASSERT_NE(head, base) << sentence;
  EXPECT_EQ(sentence, " Git checkpoint: `" + head.substr(0, 12) + "`.");
  EXPECT_EQ(git_says(repo, "log -1 --format=%an"), "Sivo\n");
  EXPECT_EQ(git_says(repo, "log -1 --format=%s"), "sivo checkpoint: Fixed the adder\n");
  EXPECT_NE(git_says(repo, "log -1 --format=%b").find("- src/a.py"), std::string::npos);
  EXPECT_EQ(git_says(repo, "show --name-only --format= HEAD"), "src/a.py\n");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(labels[0].starts_with("✓ git checkpoint committed " + head.substr(0, 12))) << labels[0];
}

TEST_F(GitCheckpoint, OtherChangesInTheRepositoryRefuseTheCheckpoint) {
  const MapEnv env{{"SIVO_GIT_AUTO_CHECKPOINT", "1"}};
  put_file(repo / "src" / "a.py", "x = 2\n");
  put_file(repo / "notes.txt", "changed by the person\n");
  const std::string sentence = checkpoint(env, {(repo / "src" / "a.py").string()});
  EXPECT_EQ(
      sentence,
      " Git checkpoint skipped: opt-in git checkpoint skipped because unrelated dirty files are present: "
      "notes.txt.");
  EXPECT_EQ(git_says(repo, "rev-parse HEAD"), base);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(labels[0].starts_with("⚠ git checkpoint skipped: "));
  // A path outside the repository is refused too.
  sivo::testing::TempDir elsewhere;
  put_file(elsewhere.path() / "x.py", "y\n");
  EXPECT_NE(checkpoint(env, {(repo / "src" / "a.py").string(), (elsewhere.path() / "x.py").string()})
                .find("is outside opted-in git root"),
            std::string::npos);
}

TEST_F(GitCheckpoint, NothingHappensWithoutOptInOrWithNothingToCommit) {
  put_file(repo / "src" / "a.py", "x = 2\n");
  for (const char* value : {"true", "yes", "0"}) {
    const MapEnv env{{"SIVO_GIT_AUTO_CHECKPOINT", value}};
    EXPECT_EQ(checkpoint(env, {(repo / "src" / "a.py").string()}), "") << value;
  }
  EXPECT_EQ(git_says(repo, "rev-parse HEAD"), base);
  put_file(repo / "src" / "a.py", "x = 1\n");  // back as committed: nothing to commit
  const MapEnv on{{"SIVO_GIT_AUTO_CHECKPOINT", "1"}};
  EXPECT_EQ(checkpoint(on, {(repo / "src" / "a.py").string()}), "");
  put_file(repo / ".sivora" / "git_auto_checkpoint", "");
  EXPECT_EQ(checkpoint(on, {(repo / ".sivora" / "git_auto_checkpoint").string()}), "") << "the marker alone";
  sivo::testing::TempDir plain;
  put_file(plain.path() / "x.py", "y\n");
  EXPECT_EQ(checkpoint(on, {(plain.path() / "x.py").string()}), "") << "not a repository";
  EXPECT_EQ(git_says(repo, "rev-parse HEAD"), base);
  EXPECT_TRUE(labels.empty());
}

}  // namespace
}  // namespace sivo::operator_::run_gates
