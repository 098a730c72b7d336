#include "operator/run_gates/step_checkpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log.h"
#include "gitops/testing/git_fixture.h"

namespace sivo::operator_::run_gates {
namespace {

namespace fs = std::filesystem;
using gitops::testing::GitFixture;
using gitops::testing::run_real_git;

struct Checkpoints {
  GitFixture fixture{false};
  sivo::testing::TempDir private_temp;
  log::Capture capture;
  GitCheckpointState state;
  explicit Checkpoints(bool isolated) {
    state.run_key = "run_1";
    state.repo = fixture.repo;
    state.isolated = isolated;
    state.patch_root = private_temp.path();
  }
  // The newest line the checkpoints logged.
  std::string last_log() const {
    const std::vector<log::CapturedLine> lines = capture.lines();
    return lines.empty() ? std::string() : lines.back().text;
  }
  std::string head() const { return std::string(text_of(run_real_git(fixture.repo, {"rev-parse", "HEAD"}))); }
  std::string status() const { return text_of(run_real_git(fixture.repo, {"status", "--porcelain"})); }
  static std::string text_of(const ProcessOutcome& out) {
    std::string s = out.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

TEST(StepCheckpoints, OutsideAnIsolatedWorktreeNothingIsStagedOrReset) {
  Checkpoints c(false);
  const std::string base = c.head();
  EXPECT_EQ(run_save_checkpoint_tool(c.state, ""),
            "[save_checkpoint] Git checkpoint recorded at " + base + ": sivo-checkpoint-run_1-manual");
  c.fixture.write("a.txt", "changed by the person\n");
  EXPECT_EQ(
      save_labelled_checkpoint(c.state, "mine"),
      "Checkpoint refused: active checkout is not isolated in a SIVO git worktree, so SIVO will not stage, "
      "commit, stash, or reset user changes.");
  EXPECT_EQ(c.state.labels["mine"], base);
  EXPECT_EQ(c.status(), " M a.txt") << "nothing staged";
  EXPECT_FALSE(record_step_checkpoint(c.state, "x"));
  EXPECT_EQ(
      run_restore_checkpoint_tool(c.state, "", 4),
      "[restore_checkpoint] Restore refused: active checkout is not isolated in a SIVO git worktree, so SIVO "
      "will not reset user changes.");
  EXPECT_EQ(c.status(), " M a.txt");
  EXPECT_EQ(c.last_log(),
            "[OperatorCheckpoint] restore_checkpoint refused label=pre-write "
            "reason=model_requested_restore_checkpoint_tool cwd=" +
                c.fixture.repo.string());
}

TEST(StepCheckpoints, PreWriteOnceAndAStepCommitPerChangingCall) {
  Checkpoints c(true);
  EXPECT_FALSE(pre_write_snapshot(c.state, "read_file"));
  const auto first = pre_write_snapshot(c.state, "write_file");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("[checkpoint] Git checkpoint recorded at "));
  EXPECT_FALSE(pre_write_snapshot(c.state, "write_file")) << "once per run";
  // Nothing changed: no commit, no text.
  EXPECT_FALSE(step_checkpoint_after_call(c.state, "write_file", 1));
  c.fixture.write("src/new.py", "x = 1\n");
  const auto step = step_checkpoint_after_call(c.state, "write_file", 2);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, "Git step checkpoint committed: " + c.head());
  EXPECT_EQ(c.status(), "");
  EXPECT_EQ(Checkpoints::text_of(run_real_git(c.fixture.repo, {"log", "-1", "--format=%s %ce"})),
            "sivo operator step: iteration-2-write_file operator@sivo.local");
  EXPECT_EQ(append_latest_step_diff(c.state, "check failed")
                .find("check failed\n\nLatest committed step diff for "
                      "repair:\n"),
            0u);
  EXPECT_NE(append_latest_step_diff(c.state, "x").find("+x = 1"), std::string::npos);
  GitCheckpointState fresh = c.state;
  fresh.step_commits.clear();
  EXPECT_EQ(append_latest_step_diff(fresh, "unchanged"), "unchanged");
}

TEST(StepCheckpoints, TheRunsOwnFolderIsNeverCommittedSoARestoreKeepsItsPlan) {
  Checkpoints c(true);
  c.fixture.write(".sivo/plan.json", "{\"items\":[1]}");
  // The plan alone is nothing to commit.
  EXPECT_TRUE(save_labelled_checkpoint(c.state, "pre-write").starts_with("Git checkpoint recorded at "));
  EXPECT_FALSE(step_checkpoint_after_call(c.state, "write_file", 1));
  c.fixture.write("calc.py", "x = 2\n");
  c.fixture.write(".sivo/plan.json", "{\"items\":[1,2]}");
  ASSERT_TRUE(step_checkpoint_after_call(c.state, "write_file", 2));
  EXPECT_EQ(Checkpoints::text_of(run_real_git(c.fixture.repo, {"show", "--name-only", "--format=", "HEAD"})),
            "calc.py");
  const std::string restored = restore_checkpoint(c.state, "pre-write", "regression");
  EXPECT_TRUE(restored.starts_with("Restored checkpoint pre-write to ")) << restored;
  EXPECT_FALSE(fs::exists(c.fixture.repo / "calc.py"));
  EXPECT_EQ(sivo::testing::read_file(c.fixture.repo / ".sivo/plan.json"), "{\"items\":[1,2]}");
}

TEST(StepCheckpoints, AQuietTreeAfterStepCommitsIsCheckpointedWhereItStands) {
  Checkpoints c(true);
  ASSERT_TRUE(pre_write_snapshot(c.state, "write_file"));
  c.fixture.write("calc.py", "x = 1\n");
  ASSERT_TRUE(step_checkpoint_after_call(c.state, "write_file", 1));
  const std::string stepped = c.head();
  EXPECT_EQ(save_labelled_checkpoint(c.state, "good"),
            "Git checkpoint recorded at " + stepped + ": sivo-checkpoint-run_1-good");
  c.fixture.write("calc.py", "broken(\n");
  EXPECT_TRUE(restore_checkpoint(c.state, "good", "regression")
                  .starts_with("Restored checkpoint good to " + stepped));
  EXPECT_EQ(sivo::testing::read_file(c.fixture.repo / "calc.py"), "x = 1\n") << "the committed step stays";
}

TEST(StepCheckpoints, ARestoreKeepsUntrackedFilesInItsPatchAndTheRunsFolderOnDisk) {
  Checkpoints c(true);
  c.fixture.write("a.txt", "good version\n");
  ASSERT_TRUE(save_labelled_checkpoint(c.state, "fix #2")
                  .starts_with("Checkpoint saved: sivo-checkpoint-run_1-fix #2"));
  const std::string good = c.state.labels["fix #2"];
  ASSERT_EQ(good, c.head());
  // A regression: a tracked edit, a staged new file, an untracked file and folder, the run's plan.
  c.fixture.write("a.txt", "broken version\n");
  c.fixture.write("staged.txt", "staged\n");
  run_real_git(c.fixture.repo, {"add", "staged.txt"});
  c.fixture.write("notes/todo.md", "remember this\n");
  c.fixture.write("bin/blob.dat", std::string("\x00\x01\x02", 3));
  c.fixture.write(".sivo/plan.json", "{\"items\":[]}");

  const std::string result = restore_checkpoint(c.state, "fix #2", "regression");
  EXPECT_TRUE(result.starts_with("Restored checkpoint fix #2 to " + good + ": ")) << result;
  EXPECT_EQ(sivo::testing::read_file(c.fixture.repo / "a.txt"), "good version\n");
  EXPECT_FALSE(fs::exists(c.fixture.repo / "notes/todo.md"));
  EXPECT_FALSE(fs::exists(c.fixture.repo / "staged.txt"));
  EXPECT_TRUE(fs::exists(c.fixture.repo / ".sivo/plan.json")) << "the run's own folder is left alone";

  const fs::path patch =
      c.private_temp.path() / "sivo-operator-preserved-patches" / "run_1" / "fix__2-restore.patch";
  ASSERT_TRUE(fs::exists(patch));
  EXPECT_NE(result.find("\nPreserved pre-restore diff: " + patch.string()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(patch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = sivo::testing::read_file(patch);
  EXPECT_NE(kept.find("-good version\n+broken version"), std::string::npos);
  EXPECT_NE(kept.find("# staged diff\n"), std::string::npos);
  EXPECT_EQ(kept.find(".sivo/plan.json"), std::string::npos) << "what stays on disk is not in the patch";
  const size_t untracked = kept.find("# untracked files\n");
  ASSERT_NE(untracked, std::string::npos);
  // The untracked part applies to the restored tree and brings the files back, binary included.
  sivo::gitops::testing::write_text(c.private_temp.path() / "untracked.patch", kept.substr(untracked + 18));
  const auto applied = run_real_git(
      c.fixture.repo, {"apply", "--binary", (c.private_temp.path() / "untracked.patch").string()});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(sivo::testing::read_file(c.fixture.repo / "notes/todo.md"), "remember this\n");
  EXPECT_EQ(sivo::testing::read_file(c.fixture.repo / "bin/blob.dat"), std::string("\x00\x01\x02", 3));
}

TEST(StepCheckpoints, UnknownLabelsNothingToKeepAndNoRepository) {
  Checkpoints c(true);
  EXPECT_EQ(restore_checkpoint(c.state, "never", "r"), "No checkpoint found for label: never");
  ASSERT_TRUE(base_commit(c.state).ok);
  const std::string base = *c.state.base_commit;
  const std::string result = restore_checkpoint(c.state, "never", "r");
  EXPECT_TRUE(result.starts_with("Restored checkpoint never to " + base)) << result;
  EXPECT_EQ(result.find("Preserved pre-restore diff"), std::string::npos);
  EXPECT_NE(c.last_log().find("preserved_patch=none"), std::string::npos);

  sivo::testing::TempDir plain;
  GitCheckpointState outside{
      .run_key = "k", .repo = plain.path(), .isolated = true, .patch_root = plain.path()};
  EXPECT_TRUE(
      save_labelled_checkpoint(outside, "x").starts_with("Not in a git repository — checkpoint skipped: "));
  EXPECT_EQ(restore_checkpoint(outside, "x", "r"), "No checkpoint found for label: x");
  EXPECT_TRUE(record_step_checkpoint(outside, "s")->starts_with("Git step checkpoint skipped: "));
}

}  // namespace
}  // namespace sivo::operator_::run_gates
