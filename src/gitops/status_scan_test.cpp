// `status` with the quick scan in front of libgit2: on a repository whose files are older than
// its index (so the scan trusts their file data), each kind of change is printed as git prints it,
// and the scan names the changed paths and leaves the clean ones to no one.
#include "gitops/status_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "gitops/git_lib.h"
#include "gitops/testing/git_fixture.h"

namespace sivo::gitops {
namespace {

namespace fs = std::filesystem;
using testing::run_real_git;

// A committed tree with nested folders whose files carry times well before the index's, as a
// repository looks some time after its last commit.
struct SettledRepo {
  sivo::testing::TempDir dir;
  fs::path repo = dir.path() / "repo";

  void git(const std::vector<std::string>& args) const { run_real_git(repo, args); }
  void write(const std::string& rel, const std::string& content) const { testing::write_text(repo / rel, content); }

  SettledRepo() {
    fs::create_directories(repo);
    git({"init", "-q", "-b", "main"});
    write(".gitignore", "*.log\nbuild/\n");
    for (const char* rel : {"a.txt", "b.txt", "c.txt", "keep/x.txt", "keep/deep/y.txt", "keep/deep/z.txt",
                            "tool.sh", "gone/only.txt"})
      write(rel, std::string("content of ") + rel + "\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    settle();
  }

  // Every tracked file an hour old, then the index refreshed, so no entry is racy.
  void settle() const {
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) ::utimensat(AT_FDCWD, it->path().c_str(), old, 0);
    }
    git({"update-index", "--really-refresh", "-q"});
  }

  std::optional<StatusCandidates> candidates(bool untracked = true) const {
    auto r = discover_repository(repo);
    if (!r) return std::nullopt;
    return status_candidate_paths(r->get(), untracked);
  }
};

TEST(GitStatusScan, ACleanSettledTreeHasNoCandidates) {
  SettledRepo r;
  const auto c = r.candidates();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->paths.empty()) << c->paths[0];
  EXPECT_TRUE(c->index_is_head);
  const auto mine = run_git_command(r.repo, {"status", "--porcelain"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->stdout_text, "");
}

// Each change on its own settled repository: the interpreter prints what git prints, and the scan
// (when it can vouch for the tree) names the changed paths.
TEST(GitStatusScan, EachKindOfChangeMatchesTheGitProgram) {
  struct Case {
    const char* name;
    std::function<void(const SettledRepo&)> change;
    std::vector<std::string> must_name;  // empty: the scan gives way to libgit2's whole walk
    std::vector<std::string> must_not_name = {};
    // False where libgit2 and git differ with or without the scan (an empty nested repository is
    // one line for git and none for libgit2).
    bool same_as_git = true;
    std::optional<std::string> own_output = std::nullopt;  // what -uall prints where git differs
  };
  const auto same_size_same_time = [](const SettledRepo& r) {
    struct stat before {};
    ::stat((r.repo / "a.txt").c_str(), &before);
    r.write("a.txt", "CONTENT OF a.txt\n");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, (r.repo / "a.txt").c_str(), times, 0);
  };
  const Case cases[] = {
      {"modified", [](const SettledRepo& r) { r.write("a.txt", "changed\n"); }, {"a.txt"}},
      // git built without nanosecond times misses this change within the second; libgit2 sees it.
      {"same size, time set back", same_size_same_time, {"a.txt"}, {}, false, " M a.txt\n"},
      {"staged and changed again",
       [](const SettledRepo& r) {
         r.write("keep/deep/y.txt", "staged\n");
         r.git({"add", "keep/deep/y.txt"});
         r.write("keep/deep/y.txt", "again\n");
       },
       {"keep/deep/y.txt"}},
      {"racy: staged then rewritten in the same second",
       [](const SettledRepo& r) {
         r.write("b.txt", "one\n");
         r.git({"add", "b.txt"});
         r.write("b.txt", "two\n");
       },
       {"b.txt"}},
      {"deleted", [](const SettledRepo& r) { fs::remove(r.repo / "c.txt"); }, {"c.txt"}},
      {"deleted and staged", [](const SettledRepo& r) { r.git({"rm", "-q", "c.txt"}); }, {"c.txt"}},
      {"whole folder deleted", [](const SettledRepo& r) { fs::remove_all(r.repo / "gone"); }, {"gone/only.txt"}},
      {"new file staged", [](const SettledRepo& r) {
         r.write("keep/new.txt", "new\n");
         r.git({"add", "keep/new.txt"});
       },
       {"keep/new.txt"}},
      {"renamed and staged", [](const SettledRepo& r) { r.git({"mv", "keep/x.txt", "keep/moved.txt"}); },
       {"keep/moved.txt", "keep/x.txt"}},
      // git orders a rename by its new path; a rename changed again after staging reads "RM".
      {"renames among other changes",
       [](const SettledRepo& r) {
         r.git({"mv", "keep/x.txt", "0.txt"});
         r.write("0.txt", "content of keep/x.txt\nand more\n");
         r.write("a.txt", "changed\n");
         r.git({"mv", "b.txt", "zz.txt"});
       },
       {"0.txt", "a.txt", "b.txt", "keep/x.txt", "zz.txt"},
       {"keep/deep/y.txt"}},
      {"untracked files and folders",
       [](const SettledRepo& r) {
         r.write("new.txt", "n\n");
         r.write("fresh/one.txt", "1\n");
         r.write("fresh/inner/two.txt", "2\n");
         r.write("keep/deep/three.txt", "3\n");
       },
       {"fresh/inner/two.txt", "fresh/one.txt", "keep/deep/three.txt", "new.txt"}},
      {"ignored files and folders",
       [](const SettledRepo& r) {
         r.write("x.log", "ignored\n");
         r.write("keep/y.log", "ignored\n");
         r.write("build/out/z.o", "ignored\n");
         r.write("logs/only.log", "ignored\n");
       },
       {"x.log"},
       {"build/out/z.o"}},
      {"executable bit", [](const SettledRepo& r) { fs::permissions(r.repo / "tool.sh", fs::perms::owner_exec,
                                                                    fs::perm_options::add); },
       {"tool.sh"}},
      {"file turned into a link",
       [](const SettledRepo& r) {
         fs::remove(r.repo / "b.txt");
         fs::create_symlink("a.txt", r.repo / "b.txt");
       },
       {"b.txt"}},
      {"file turned into a folder",
       [](const SettledRepo& r) {
         fs::remove(r.repo / "c.txt");
         r.write("c.txt/inside.txt", "i\n");
       },
       {"c.txt", "c.txt/inside.txt"}},
      {"folder replaced by a link", [](const SettledRepo& r) {
         fs::rename(r.repo / "gone", r.repo / "elsewhere");
         fs::create_directory_symlink("elsewhere", r.repo / "gone");
       },
       {}},
      {"index in version 4 (paths compressed)",
       [](const SettledRepo& r) {
         r.git({"update-index", "--index-version", "4"});
         r.write("keep/deep/y.txt", "changed\n");
       },
       {"keep/deep/y.txt"},
       {"keep/x.txt", "a.txt"}},
      // libgit2 reads no split index at all: the scan steps aside and status fails as it did.
      {"split index", [](const SettledRepo& r) {
         r.git({"update-index", "--split-index"});
         r.write("a.txt", "changed\n");
       },
       {}, {}, false},
      {"nested repository", [](const SettledRepo& r) { run_real_git(r.repo / "keep" / "inner", {"init", "-q"}); },
       {}, {}, false},
  };
  const std::vector<std::vector<std::string>> forms = {{"status", "--porcelain", "--untracked-files=all"},
                                                       {"status", "--porcelain", "-z", "--untracked-files=all"},
                                                       {"status", "--porcelain", "-uno"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettledRepo r;
    fs::create_directories(r.repo / "keep" / "inner");
    c.change(r);
    const auto names = r.candidates();
    if (c.must_name.empty()) {
      EXPECT_FALSE(names.has_value());
    } else {
      ASSERT_TRUE(names.has_value());
      // Only an index whose tree is HEAD's may skip the staged side.
      const bool staged = run_real_git(r.repo, {"diff", "--cached", "--quiet"}).exit_code != 0;
      if (staged) {
        EXPECT_FALSE(names->index_is_head);
      }
      for (const std::string& path : c.must_name)
        EXPECT_TRUE(std::binary_search(names->paths.begin(), names->paths.end(), path)) << path;
      std::vector<std::string> unnamed = c.must_not_name;
      unnamed.insert(unnamed.end(), {"keep/deep/z.txt", ".gitignore"});
      for (const std::string& path : unnamed)
        EXPECT_FALSE(std::binary_search(names->paths.begin(), names->paths.end(), path)) << "named: " << path;
    }
    if (c.own_output) {
      const auto mine = run_git_command(r.repo, forms[0]);
      ASSERT_TRUE(mine) << mine.error().message;
      EXPECT_EQ(mine->stdout_text, *c.own_output);
    }
    if (!c.same_as_git) continue;
    for (const auto& form : forms) {
      SCOPED_TRACE(form.back());
      const auto mine = run_git_command(r.repo, form);
      ASSERT_TRUE(mine) << mine.error().message;
      EXPECT_EQ(mine->stdout_text, run_real_git(r.repo, form).out);
    }
  }
}

// A conflicted merge leaves unmerged entries: the scan steps aside and the codes come from libgit2.
TEST(GitStatusScan, AnUnmergedIndexGivesWayToTheWholeWalk) {
  SettledRepo r;
  r.git({"checkout", "-q", "-b", "other"});
  r.write("a.txt", "theirs\n");
  r.git({"commit", "-q", "-am", "other"});
  r.git({"checkout", "-q", "main"});
  r.write("a.txt", "ours\n");
  r.git({"commit", "-q", "-am", "main"});
  r.git({"merge", "-q", "other"});
  EXPECT_FALSE(r.candidates().has_value());
  const auto mine = run_git_command(r.repo, {"status", "--porcelain"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->stdout_text, run_real_git(r.repo, {"status", "--porcelain"}).out);
}

}  // namespace
}  // namespace sivo::gitops
