#include "operator/tools/undo_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

std::string undo_test_read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct UndoFixture : ::testing::Test {
  testing::TempDir dir;
  UndoStore store;
  std::vector<fs::path> roots = usable_undo_roots({dir.path()}, "/nonexistent-home");
};

TEST_F(UndoFixture, UndoRestoresAndRedoReapplies) {
  const auto file = dir.write("a.txt", "before");
  const auto fresh = dir.path() / "new.txt";
  EXPECT_EQ(store.snapshot_paths(7, {file.string(), fresh.string()}, roots, 1), 2u);
  std::ofstream(file) << "after";
  std::ofstream(fresh) << "created";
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
  testing::TempDir elsewhere;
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
