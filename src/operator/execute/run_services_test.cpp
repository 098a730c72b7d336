// The services around the execute phase: small text readings, the recent output files and the
// git readings of a worktree (on a real repository).
#include "operator/execute/run_services.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "gitops/testing/git_fixture.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;

TEST(RunServices, FirstCharsAndSlashPaths) {
  EXPECT_EQ(find_first_char_of("a=b;c", ";="), std::optional<size_t>(1));
  EXPECT_EQ(find_first_char_of("abc", ";="), std::nullopt);
  EXPECT_EQ(slash_path_text(fs::path("a\\b/c")), "a/b/c");
}

TEST(RunServices, RecentFilesSkipBuildFoldersAndOldFiles) {
  sivo::testing::TempDir dir;
  const auto since = fs::file_time_type::clock::now() - std::chrono::hours(1);
  gitops::testing::write_text(dir.path() / "a.stl", "x");
  gitops::testing::write_text(dir.path() / "deep" / "b.STL", "x");
  gitops::testing::write_text(dir.path() / "node_modules" / "c.stl", "x");
  gitops::testing::write_text(dir.path() / ".git" / "d.stl", "x");
  gitops::testing::write_text(dir.path() / "e.txt", "x");
  gitops::testing::write_text(dir.path() / "old.stl", "x");
  fs::last_write_time(dir.path() / "old.stl", since - std::chrono::hours(2));
  std::vector<fs::path> found;
  collect_recent_files(dir.path(), RecentFileFilter{{"stl"}, since, 8, true}, 0, found);
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<fs::path>{dir.path() / "a.stl", dir.path() / "deep" / "b.STL"}));
  found.clear();
  collect_recent_files(dir.path() / "node_modules", RecentFileFilter{{"stl"}, since, 8, true}, 0, found);
  EXPECT_TRUE(found.empty()) << "a build folder given as the root is not walked either";
  found.clear();
  collect_recent_files(dir.path(), RecentFileFilter{{"stl"}, since, 0, true}, 0, found);
  EXPECT_EQ(found, std::vector<fs::path>{dir.path() / "a.stl"}) << "depth 0: the folder itself only";
}

TEST(RunServices, GitReadingsOfAWorktree) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  gitops::testing::write_text(repo / "a.txt", "one\n");
  gitops::testing::run_real_git(repo, {"init", "-q", "-b", "main"});
  gitops::testing::run_real_git(repo, {"add", "-A"});
  gitops::testing::run_real_git(repo, {"commit", "-q", "-m", "one"});
  gitops::testing::write_text(repo / "a.txt", "two\n");
  gitops::testing::write_text(repo / "new file.txt", "x\n");
  std::atomic<http::BlockingPool*> inline_pool{nullptr};
  EXPECT_EQ(sivo::testing::run_awaitable(git_output_text(inline_pool, repo, {"status", "--short"})),
            "M a.txt\n?? new file.txt");
  EXPECT_EQ(
      sivo::testing::run_awaitable(git_nul_list(inline_pool, repo, {"diff", "--name-only", "-z", "HEAD"})),
      std::vector<std::string>{"a.txt"});
  EXPECT_EQ(sivo::testing::run_awaitable(
                git_nul_list(inline_pool, repo, {"ls-files", "--others", "--exclude-standard", "-z"})),
            std::vector<std::string>{"new file.txt"});
  EXPECT_TRUE(sivo::testing::run_awaitable(git_nul_list(inline_pool, dir.path() / "none", {"ls-files", "-z"}))
                  .empty());
}

}  // namespace
}  // namespace sivo::operator_::execute
