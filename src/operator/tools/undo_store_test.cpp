#include "operator/tools/undo_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "core/testing/temp_dir.h"
#include "core/workspace_roots.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

std::string undo_test_read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct UndoFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  UndoStore store;
  std::vector<fs::path> roots = usable_undo_roots({dir.path()}, "/nonexistent-home");
};

TEST_F(UndoFixture, UndoRestoresAndRedoReapplies) {
  const auto file = dir.write("a.txt", "before");
  const auto fresh = dir.path() / "new.txt";
  EXPECT_EQ(store.snapshot_paths(7, {file.string(), fresh.string()}, roots, 1), 2u);
  std::ofstream(file) << "after";
  std::ofstream(fresh) << "created";
  store.note_written(7, {fresh.string()}, roots);  // the account's run made the new file
  const auto restored = store.undo(7, roots, 2);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->size(), 2u);
  EXPECT_EQ(undo_test_read(file), "before");
  EXPECT_FALSE(fs::exists(fresh)) << "a file that did not exist is removed again";
  EXPECT_TRUE(store.status(7).can_redo);
  ASSERT_TRUE(store.redo(7, roots, 3));
  EXPECT_EQ(undo_test_read(file), "after");
  EXPECT_EQ(undo_test_read(fresh), "created");
}

TEST_F(UndoFixture, StepsBelongToOneAccount) {
  const auto file = dir.write("a.txt", "before");
  store.snapshot_paths(7, {file.string()}, roots, 1);
  std::ofstream(file) << "after";
  EXPECT_FALSE(store.undo(8, roots, 2)) << "another account has nothing to undo";
  EXPECT_EQ(undo_test_read(file), "after");
  EXPECT_EQ(store.status(7).depth, 1u);
}

TEST_F(UndoFixture, RootsBinaryAndDepth) {
  sivo::testing::TempDir elsewhere;
  const auto outside = elsewhere.write("x.txt", "x");
  const auto binary = dir.write("bin.dat", std::string("\xff\xfe", 2));
  EXPECT_EQ(store.snapshot_paths(7, {outside.string(), binary.string()}, roots, 1), 0u);
  EXPECT_FALSE(store.status(7).can_undo);
  const auto file = dir.write("a.txt", "x");
  for (int i = 0; i < 51; ++i) store.snapshot_paths(7, {file.string()}, roots, i);
  EXPECT_EQ(store.status(7).depth, UndoStore::kMaxDepth);
  store.undo(7, roots, 100);
  store.snapshot_paths(7, {file.string()}, roots, 101);
  EXPECT_FALSE(store.status(7).can_redo) << "a new snapshot empties the redo stack";
  EXPECT_TRUE(usable_undo_roots({"/", dir.path()}, dir.path()).empty()) << "never / nor the home folder";
  EXPECT_TRUE(usable_undo_roots({"/tmp", fs::temp_directory_path(), workspace_repo_root()}, "").empty())
      << "never a whole temporary folder nor the checkout";
}

// Replaces the file at `p` by a new one (another inode), as an atomic writer does.
void undo_test_replace(const fs::path& p, const std::string& text) {
  const fs::path beside = p.string() + ".new";
  std::ofstream(beside) << text;
  fs::rename(beside, p);
}

// What stands at a path between the snapshot and the undo decides whether the undo may touch it:
// the file the snapshot captured (whatever was written into it), or a file the account's run
// wrote, and nothing else.
TEST_F(UndoFixture, UndoTouchesOnlyTheFileItCapturedOrTheAccountWrote) {
  struct Case {
    const char* what;
    std::optional<std::string> before;                           // none: no file at the snapshot
    std::function<void(UndoStore&, const fs::path&)> meanwhile;  // between snapshot and undo
    std::optional<std::string> after;                            // what the path holds after undo
    bool listed;                                                 // under "restored"
  };
  auto note = [this](UndoStore& s, const fs::path& p) { s.note_written(7, {p.string()}, roots); };
  const Case cases[] = {
      {"the captured file written in place", "mine",
       [](UndoStore&, const fs::path& p) { std::ofstream(p) << "edited"; }, "mine", true},
      {"the captured file replaced by the account's run", "mine",
       [&](UndoStore& s, const fs::path& p) {
         undo_test_replace(p, "run's");
         note(s, p);
       },
       "mine", true},
      {"the captured file removed", "mine", [](UndoStore&, const fs::path& p) { fs::remove(p); }, "mine",
       true},
      {"another program's file in its place", "mine",
       [](UndoStore&, const fs::path& p) { undo_test_replace(p, "theirs"); }, "theirs", false},
      {"another file after the run's write", "mine",
       [&](UndoStore& s, const fs::path& p) {
         undo_test_replace(p, "run's");
         note(s, p);
         undo_test_replace(p, "theirs");
       },
       "theirs", false},
      {"no file then, another program's file now", std::nullopt,
       [](UndoStore&, const fs::path& p) { std::ofstream(p) << "theirs"; }, "theirs", false},
      {"no file then, the account's run made it", std::nullopt,
       [&](UndoStore& s, const fs::path& p) {
         std::ofstream(p) << "run's";
         note(s, p);
       },
       std::nullopt, true},
      {"no file then, the run's file replaced by another", std::nullopt,
       [&](UndoStore& s, const fs::path& p) {
         std::ofstream(p) << "run's";
         note(s, p);
         undo_test_replace(p, "theirs");
       },
       "theirs", false},
      {"no file then, another account's run made it", std::nullopt,
       [this](UndoStore& s, const fs::path& p) {
         std::ofstream(p) << "other's";
         s.note_written(8, {p.string()}, roots);
       },
       "other's", false},
      {"no file then and none now", std::nullopt, [](UndoStore&, const fs::path&) {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UndoStore fresh;
    const fs::path file = dir.path() / "x.txt";
    fs::remove(file);
    if (c.before) std::ofstream(file) << *c.before;
    ASSERT_EQ(fresh.snapshot_paths(7, {file.string()}, roots, 1), 1u);
    fresh.snapshot_paths(8, {file.string()}, roots, 1);  // another account's step of the same file
    c.meanwhile(fresh, file);
    const auto restored = fresh.undo(7, roots, 2);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->size(), c.listed ? 1u : 0u);
    if (c.after) {
      EXPECT_EQ(undo_test_read(file), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    }
    // A file the undo left alone has nothing for redo to put back.
    if (!c.listed) {
      const auto redone = fresh.redo(7, roots, 3);
      ASSERT_TRUE(redone);
      EXPECT_TRUE(redone->empty());
      EXPECT_EQ(undo_test_read(file), *c.after);
    }
  }
}

// Steps over steps of a run that writes each time through a new file: each undo finds the file
// the last one (or the run) left and goes back a step; redo comes forward again, and a file the
// undo itself removed and redo put back is the account's to remove again.
TEST_F(UndoFixture, UndoAndRedoWalkTheRunsAtomicWrites) {
  const fs::path file = dir.write("page.md", "one");
  const fs::path made = dir.path() / "made.md";
  for (const char* next : {"two", "three"}) {
    ASSERT_EQ(store.snapshot_paths(7, {file.string(), made.string()}, roots, 1), 2u);
    undo_test_replace(file, next);
    undo_test_replace(made, next);
    store.note_written(7, {file.string(), made.string()}, roots);
  }
  ASSERT_EQ(store.undo(7, roots, 2)->size(), 2u);
  EXPECT_EQ(undo_test_read(file), "two");
  EXPECT_EQ(undo_test_read(made), "two");
  ASSERT_EQ(store.undo(7, roots, 3)->size(), 2u);
  EXPECT_EQ(undo_test_read(file), "one");
  EXPECT_FALSE(fs::exists(made));
  ASSERT_EQ(store.redo(7, roots, 4)->size(), 2u);
  EXPECT_EQ(undo_test_read(made), "two");
  ASSERT_EQ(store.undo(7, roots, 5)->size(), 2u);
  EXPECT_FALSE(fs::exists(made)) << "the file redo wrote is removed again";
  EXPECT_EQ(undo_test_read(file), "one");
}

TEST(AccountUndoRoots, TheOwnerHasTheNodesFoldersEveryAccountItsLiveRuns) {
  sivo::testing::TempDir dir;
  for (const char* sub : {"node", "run7", "owners-run", "asking"}) fs::create_directories(dir.path() / sub);
  LiveRunRoots live;
  auto owners = make_run_context(kOwnerAccountId, "a");
  owners->project_folder = dir.path() / "owners-run";
  auto sevens = make_run_context(7, "b");
  sevens->project_folder = dir.path() / "run7";
  live.enter(owners);
  live.enter(sevens);
  const std::vector<fs::path> node{dir.path() / "node", dir.path() / "missing"};
  const fs::path home = "/nonexistent-home";
  EXPECT_EQ(account_undo_roots(kOwnerAccountId, node, &live, home),
            (std::vector<fs::path>{dir.path() / "node", dir.path() / "owners-run"}));
  EXPECT_EQ(account_undo_roots(7, node, &live, home), (std::vector<fs::path>{dir.path() / "run7"}))
      << "another account never has the node's folders, nor another's runs";
  EXPECT_TRUE(account_undo_roots(9, node, &live, home).empty());
  EXPECT_EQ(account_undo_roots(9, node, nullptr, home, {dir.path() / "asking"}),
            (std::vector<fs::path>{dir.path() / "asking"}));
}

TEST(LiveRunRoots, AnAccountsLiveRunsOnly) {
  LiveRunRoots live;
  auto first = make_run_context(7, "a");
  first->project_folder = "/work/a";
  auto isolated = make_run_context(7, "b");
  isolated->project_folder = "/work/b";
  isolated->worktree = WorktreeIsolation{"/wt/b", "b", "/work/b"};
  auto other = make_run_context(8, "c");
  other->project_folder = "/work/c";
  auto folderless = make_run_context(7, "d");
  for (const auto& run : {first, isolated, other, folderless}) live.enter(run);
  live.enter(first);  // a second call of the same run adds nothing

  auto sorted = [&live](int64_t account) {
    auto roots = live.roots(account);
    std::sort(roots.begin(), roots.end());
    return roots;
  };
  EXPECT_EQ(sorted(7), (std::vector<fs::path>{"/work/a", "/wt/b"}));
  EXPECT_EQ(sorted(8), (std::vector<fs::path>{"/work/c"}));
  EXPECT_TRUE(live.roots(9).empty());
  first.reset();
  EXPECT_EQ(sorted(7), (std::vector<fs::path>{"/wt/b"})) << "a released run no longer counts";
}

}  // namespace
}  // namespace sivo::operator_
