// Which replies form a read-only batch, and where a batch call's path lands in the worktree.
#include "operator/execute/read_only_batch.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

TEST(ReadOnlyBatch, OnlyReadingCallsWithoutAShellCommandFormABatchEvenAlone) {
  const struct {
    std::vector<std::string> tools;
    bool batch;
  } cases[] = {
      {{"read_file"}, true},
      {{"read_file", "list_files", "search_content"}, true},
      {{"git_diff", "web_fetch"}, true},
      {{"bash"}, false},
      {{"read_file", "bash"}, false},
      {{"read_file", "edit_file"}, false},
      {{"task_complete"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& t : c.tools) shown += t + " ";
    EXPECT_EQ(is_read_only_batch(c.tools), c.batch) << shown;
  }
}

TEST(ReadOnlyBatch, AnAbsolutePathOfTheMirroredProjectIsMappedIntoTheWorktreeWithItsNote) {
  const WorktreeIsolation worktree{.folder = "/tmp/wt-1", .branch = "op/1", .source_folder = "/home/me/proj"};
  const struct {
    json args;
    std::optional<WorktreeIsolation> worktree;
    json expected;
    std::optional<std::string> note;
  } cases[] = {
      {{{"path", "/home/me/proj/src/a.py"}, {"offset", 3}},
       worktree,
       {{"path", "/tmp/wt-1/src/a.py"}, {"offset", 3}},
       "WORKTREE REMAP: /home/me/proj/src/a.py -> /tmp/wt-1/src/a.py"},
      // Already in place, relative (the file tools anchor it in the worktree), outside the mirrored
      // project, climbing out, home-relative, empty, not text or absent: as given.
      {{{"path", "/tmp/wt-1/calc.py"}}, worktree, {{"path", "/tmp/wt-1/calc.py"}}, std::nullopt},
      {{{"path", "calc.py"}}, worktree, {{"path", "calc.py"}}, std::nullopt},
      {{{"path", "/etc/hosts"}}, worktree, {{"path", "/etc/hosts"}}, std::nullopt},
      {{{"path", "/home/me/proj/../secret.txt"}},
       worktree,
       {{"path", "/home/me/proj/../secret.txt"}},
       std::nullopt},
      {{{"path", "~/notes.txt"}}, worktree, {{"path", "~/notes.txt"}}, std::nullopt},
      {{{"path", ""}}, worktree, {{"path", ""}}, std::nullopt},
      {{{"path", 7}}, worktree, {{"path", 7}}, std::nullopt},
      {{{"pattern", "add"}}, worktree, {{"pattern", "add"}}, std::nullopt},
      // Without a worktree the executor's own workspace mapping applies.
      {{{"path", "/home/me/proj/calc.py"}}, std::nullopt, {{"path", "/home/me/proj/calc.py"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    json args = c.args;
    EXPECT_EQ(map_batch_call_path(args, c.worktree), c.note) << c.args.dump();
    EXPECT_EQ(args, c.expected) << c.args.dump();
  }
}

TEST(ReadOnlyBatch, ARelativePathIsShownWhereItLandsInTheWorktree) {
  const std::optional<WorktreeIsolation> worktree =
      WorktreeIsolation{.folder = "/tmp/wt-1", .branch = "b", .source_folder = "/home/me/proj"};
  struct Case {
    json args;
    std::optional<WorktreeIsolation> worktree;
    json shown;
  } cases[] = {
      {{{"path", "tests/test_calc.py"}, {"offset", 2}},
       worktree,
       {{"path", "/tmp/wt-1/tests/test_calc.py"}, {"offset", 2}}},
      {{{"path", "/home/me/proj/calc.py"}}, worktree, {{"path", "/home/me/proj/calc.py"}}},
      {{{"path", "../calc.py"}}, worktree, {{"path", "../calc.py"}}},
      {{{"path", "~/notes.txt"}}, worktree, {{"path", "~/notes.txt"}}},
      {{{"path", " "}}, worktree, {{"path", " "}}},
      {{{"pattern", "add"}}, worktree, {{"pattern", "add"}}},
      {{{"path", "calc.py"}}, std::nullopt, {{"path", "calc.py"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_batch_call_args(c.args, c.worktree), c.shown) << c.args.dump();
}

}  // namespace
}  // namespace sivo::operator_::execute
