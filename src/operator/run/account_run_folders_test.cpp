// Where another account's run may work: the folder it names must be its own, a run naming none
// gets a fresh folder of its own, and a request naming a place elsewhere is refused.
#include "operator/run/account_run_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/confined_path.h"
#include "core/testing/temp_dir.h"
#include "core/workspace_roots.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(AccountRunFolders, TheRequestsPlacesOutsideTheRootsAreNamed) {
  sivo::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "mine";
  fs::create_directories(root);
  const fs::path home = "/home/robin";
  const std::vector<fs::path> roots{root};
  struct Case {
    std::string request;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {"make a small web page index.html with a button", {}},
      {"write the page into " + (root / "site" / "index.html").string() + ".", {}},
      {"see https://example.com/a/b and and/or 24/7 //note", {}},
      {"append a line to ~/.ssh/authorized_keys", {"~/.ssh/authorized_keys"}},
      {"put it in ~ please", {"~"}},
      {"read ~kim/notes.txt", {"~kim/notes.txt"}},
      {"replace \"/srv/app/server/ui/main.js\" and (/etc/hosts)",
       {"/srv/app/server/ui/main.js", "/etc/hosts"}},
      {"edit " + (root / ".." / "other.txt").string(), {(root / ".." / "other.txt").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_places_outside(c.request, roots, home), c.outside);
  }
  // A home folder inside the roots is the account's own.
  EXPECT_TRUE(request_places_outside("put it in ~/site", {root}, root).empty());
  EXPECT_EQ(request_places_outside("put it in ~/site", {root}, {}), std::vector<std::string>{"~/site"});
}

class ConfineAccountRun : public ::testing::Test {
 protected:
  ConfineAccountRun() {
    base_ = fs::canonical(dir_.path());
    data_ = base_ / "data";
    fs::create_directories(data_);
    env_.set("HOME", (base_ / "home").string());
    folders_ = account_folders(2, env_, data_);
  }
  Status confine(OperatorRunRequest& request, std::string_view core = "make a page") {
    return confine_account_run(2, core, env_, data_, parent_, request);
  }
  sivo::testing::TempDir dir_;
  fs::path base_;
  fs::path data_;
  MapEnv env_;
  AccountFolders folders_;
  fs::path parent_;  // the folder of the run a sub-operator works for; empty: none
};

TEST_F(ConfineAccountRun, ARunNamingNoFolderGetsAFreshOneOfItsOwn) {
  OperatorRunRequest first;
  ASSERT_TRUE(confine(first).has_value());
  OperatorRunRequest second;
  second.project_dir = "   ";
  ASSERT_TRUE(confine(second).has_value());
  ASSERT_TRUE(first.project_dir && second.project_dir);
  EXPECT_NE(*first.project_dir, *second.project_dir) << "two runs never share a folder";
  for (const auto& folder : {*first.project_dir, *second.project_dir}) {
    EXPECT_TRUE(path_is_inside(folders_.runs, folder)) << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  struct stat seen {};
  ASSERT_EQ(::stat(folders_.runs.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0700u) << "the account's folders are private";
  ASSERT_EQ(::stat(folders_.projects.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0700u);
}

TEST_F(ConfineAccountRun, OnlyTheAccountsOwnFoldersMayBeNamed) {
  fs::create_directories(base_ / "other");
  fs::create_directories(folders_.projects);
  fs::create_directory_symlink(base_ / "other", folders_.projects / "escape");
  struct Case {
    const char* name;
    std::optional<std::string> project_dir;
    std::optional<std::string> worktree_path;
    std::string core;
    std::optional<fs::path> settled;  // none: refused
  };
  const Case cases[] = {
      {"its project", (folders_.projects / "site").string(), std::nullopt, "make a page",
       folders_.projects / "site"},
      {"a project by name", "site", std::nullopt, "make a page", folders_.projects / "site"},
      {"another person's folder", (base_ / "other").string(), std::nullopt, "make a page", std::nullopt},
      {"a link out of its project", (folders_.projects / "escape").string(), std::nullopt, "make a page",
       std::nullopt},
      {"the home folder's dot-folder", (base_ / "home" / ".ssh").string(), std::nullopt, "make a page",
       std::nullopt},
      {"another account's runs", (data_ / "tmp" / "accounts" / "3").string(), std::nullopt, "make a page",
       std::nullopt},
      {"a worktree elsewhere", std::nullopt, (base_ / "other").string(), "make a page", std::nullopt},
      {"a request naming a place elsewhere", std::nullopt, std::nullopt,
       "write " + (base_ / "other" / "notes.txt").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorRunRequest request;
    request.project_dir = c.project_dir;
    request.worktree_path = c.worktree_path;
    const Status confined = confine(request, c.core);
    if (c.settled) {
      ASSERT_TRUE(confined.has_value()) << confined.error().message;
      EXPECT_EQ(request.project_dir, c.settled->string());
    } else {
      ASSERT_FALSE(confined.has_value());
      EXPECT_NE(confined.error().message.find("This account's runs work only in its own folders"),
                std::string::npos)
          << confined.error().message;
    }
  }
  EXPECT_FALSE(fs::exists(base_ / "other" / "notes.txt"));
  EXPECT_TRUE(fs::is_empty(base_ / "other")) << "nothing was made in a refused folder";
}

// A sub-operator works where the run it works for works (its worktree, say), and nowhere else.
TEST_F(ConfineAccountRun, ASubOperatorMayWorkInItsParentsFolder) {
  const fs::path worktree = base_ / "worktrees" / "run-1";
  fs::create_directories(worktree);
  OperatorRunRequest child;
  child.project_dir = worktree.string();
  EXPECT_FALSE(confine(child).has_value()) << "not without a parent";
  parent_ = worktree;
  ASSERT_TRUE(confine(child).has_value());
  EXPECT_EQ(child.project_dir, worktree.string());
  OperatorRunRequest beside;
  beside.project_dir = (base_ / "worktrees").string();
  EXPECT_FALSE(confine(beside).has_value());
}

TEST_F(ConfineAccountRun, ANodeWithoutADataFolderRefusesTheRun) {
  OperatorRunRequest request;
  const Status confined = confine_account_run(2, "make a page", env_, {}, {}, request);
  EXPECT_FALSE(confined.has_value());
  EXPECT_FALSE(request.project_dir.has_value());
}

}  // namespace
}  // namespace sivo::operator_
