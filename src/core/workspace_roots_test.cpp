#include "core/workspace_roots.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/confined_path.h"
#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRoots, EachModeListsTheSharedRootsThenItsOwnInOrder) {
  const MapEnv env{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/home/u/data"}, {"TMPDIR", " /var/scratch "}};
  const fs::path repo = workspace_repo_root();
  const std::vector<fs::path> shared{
      "/home/u/SivoProjects",
      "/home/u/data/app.sivora.desktop/uploads",
      "/home/u/data/sivora/outputs",
      "/home/u/data/sivora",
      "/home/u/data/com.sivora.app",
      "/var/scratch/sivora-uploads",
      "/var/scratch/sivo-operator-code-worktrees",
      "/var/scratch/sivo-artifacts",
      repo / ".sivo-worktrees",
      "/var/scratch",
      "/tmp",
  };
  auto with = [&shared](std::vector<fs::path> more) {
    auto all = shared;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    WorkspaceAccess access;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {WorkspaceAccess::read, with({"/home/u", repo})},
      {WorkspaceAccess::write, with({repo, "/home/u/Sivo"})},
      {WorkspaceAccess::execute, with({repo, "/home/u/Sivo"})},
      {WorkspaceAccess::worktree, with({repo, "/home/u/Sivo"})},
      {WorkspaceAccess::remove, shared},
      {WorkspaceAccess::upload, shared},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_workspace_roots(c.access, env), c.expected) << static_cast<int>(c.access);
  }
  // Writing never reaches the whole home folder, only its "Sivo" folder.
  const auto write = list_workspace_roots(WorkspaceAccess::write, env);
  EXPECT_EQ(std::find(write.begin(), write.end(), fs::path("/home/u")), write.end());
  // The titled builds follow the person's folder where its setting names one.
  MapEnv moved = env;
  moved.set("SIVO_PROFILE_DIR", "/srv/me");
  const auto moved_write = list_workspace_roots(WorkspaceAccess::write, moved);
  EXPECT_NE(std::find(moved_write.begin(), moved_write.end(), fs::path("/srv/me/Sivo")), moved_write.end());
  EXPECT_EQ(std::find(moved_write.begin(), moved_write.end(), fs::path("/home/u/Sivo")), moved_write.end());
}

// Undo restores only into the user's own folders: never a shared temporary folder (another user
// or program makes what stands there), nor the checkout the program was built from.
TEST(WorkspaceRoots, UndoRootsAreTheUsersOwnFoldersOnly) {
  const MapEnv env{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/home/u/data"}, {"TMPDIR", "/var/scratch"}};
  const std::vector<fs::path> expected{
      "/home/u/SivoProjects",        "/home/u/data/app.sivora.desktop/uploads",
      "/home/u/data/sivora/outputs", "/home/u/data/sivora",
      "/home/u/data/com.sivora.app", "/home/u/Sivo",
  };
  EXPECT_EQ(list_undo_roots(env), expected);
  const fs::path repo = workspace_repo_root();
  for (const auto& root : list_undo_roots(MapEnv{{"HOME", "/home/u"}})) {
    EXPECT_FALSE(path_is_inside("/tmp", root)) << root;
    EXPECT_FALSE(path_is_inside("/var/scratch", root)) << root;
    EXPECT_FALSE(path_is_inside(repo, root)) << root;
  }
}

TEST(WorkspaceRoots, MissingUserFoldersFallBackWithoutASharedTemporaryDataFolder) {
  // No HOME, XDG_DATA_HOME or TMPDIR: the application folders come from the program's data
  // folder, the temporary folder is /tmp.
  const MapEnv env{{"SIVO_APP_DATA_DIR", "/srv/sivo"}};
  const auto roots = list_workspace_roots(WorkspaceAccess::upload, env);
  ASSERT_EQ(roots.size(), 11u);
  EXPECT_EQ(roots[0], home_folder(env) / "SivoProjects");
  EXPECT_FALSE(home_folder(env).empty());
  EXPECT_EQ(roots[3], fs::path("/srv/sivo/sivora"));
  EXPECT_EQ(roots[4], fs::path("/srv/sivo/com.sivora.app"));
  EXPECT_EQ(roots[5], fs::path("/tmp/sivora-uploads"));
  EXPECT_EQ(roots[9], fs::path("/tmp"));
}

TEST(WorkspaceRoots, TheRepositoryRootIsACheckoutHoldingGit) {
  const fs::path repo = workspace_repo_root();
  std::error_code ec;
  EXPECT_TRUE(fs::exists(repo / ".git", ec)) << repo;
  EXPECT_EQ(worktrees_dir("/src/app"), fs::path("/src/app/.sivo-worktrees"));
}

// The named repository wins only when it holds ".git"; a blank or plain folder leaves the default,
// and the worktree mode's roots follow the one chosen.
TEST(WorkspaceRoots, TheNamedRepositoryIsTheRootWhenItHoldsGit) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(repo / ".git");
  fs::create_directories(plain);
  const fs::path fallback = workspace_repo_root(MapEnv{});
  EXPECT_EQ(workspace_repo_root(MapEnv{{"SIVO_REPO_ROOT", " " + repo.string() + " "}}), repo);
  for (const std::string& named : {plain.string(), std::string("  "), (dir.path() / "missing").string()})
    EXPECT_EQ(workspace_repo_root(MapEnv{{"SIVO_REPO_ROOT", named}}), fallback) << named;
  const MapEnv env{{"HOME", "/home/u"}, {"SIVO_REPO_ROOT", repo.string()}};
  const auto roots = list_workspace_roots(WorkspaceAccess::worktree, env);
  EXPECT_NE(std::ranges::find(roots, repo / ".sivo-worktrees"), roots.end());
  EXPECT_NE(std::ranges::find(roots, repo), roots.end());
  EXPECT_EQ(std::ranges::find(roots, fallback), roots.end());
}

TEST(WorkspaceRoots, TheSharedTemporaryRootsAreTheFiveInTheTemporaryFolders) {
  const MapEnv env{{"HOME", "/home/u"}, {"TMPDIR", "/var/scratch"}};
  const std::vector<fs::path> expected{"/var/scratch/sivora-uploads",
                                       "/var/scratch/sivo-operator-code-worktrees",
                                       "/var/scratch/sivo-artifacts", "/var/scratch", "/tmp"};
  EXPECT_EQ(shared_temporary_roots(env), expected);
}

TEST(WorkspaceRoots, AnAccountsFoldersAreItsOwnUnderTheProjectsAndPrivateTemporaryFolders) {
  const MapEnv env{{"HOME", "/home/u"}};
  const AccountFolders folders = account_folders(7, env, "/srv/data");
  EXPECT_EQ(folders.projects, fs::path("/home/u/SivoProjects/accounts/7"));
  EXPECT_EQ(folders.runs, fs::path("/srv/data/tmp/accounts/7"));
}

// A path is accepted only inside one of the roots, in its canonical form; every way out is refused.
TEST(WorkspaceRoots, APathResolvesOnlyInsideItsRoots) {
  sivo::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path mine = base / "mine";
  const fs::path runs = base / "runs";
  fs::create_directories(mine / "site");
  fs::create_directories(runs);
  fs::create_directories(base / "other" / ".ssh");
  fs::create_directory_symlink(base / "other", mine / "escape");
  fs::create_directory_symlink(mine, base / "alias");
  const std::vector<fs::path> roots{mine, runs, base / "missing"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<fs::path> accepted;
  };
  const Case cases[] = {
      {"a folder inside", (mine / "site").string(), mine / "site"},
      {"padded", "  " + (mine / "site").string() + " ", mine / "site"},
      {"a root itself", runs.string(), runs},
      {"not there yet", (runs / "new" / "deep").string(), runs / "new" / "deep"},
      {"relative, in the first root", "site", mine / "site"},
      {"through a link to a root", (base / "alias" / "site").string(), std::nullopt},
      {"another folder", (base / "other").string(), std::nullopt},
      {"a dot-folder elsewhere", (base / "other" / ".ssh").string(), std::nullopt},
      {"a link out", (mine / "escape" / ".ssh").string(), std::nullopt},
      {"dot-dot out", (mine / ".." / "other").string(), std::nullopt},
      {"dot-dot that stays in", (mine / "site" / ".." / "site").string(), std::nullopt},
      {"a sibling sharing the prefix", (base / "mine2").string(), std::nullopt},
      {"a missing root", (base / "missing" / "x").string(), std::nullopt},
      {"the file-system root", "/", std::nullopt},
      {"blank", "  ", std::nullopt},
      {"NUL", (mine / "site").string() + std::string(1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = resolve_inside_roots(c.text, roots);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.accepted);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
  EXPECT_NE(
      resolve_inside_roots((base / "other").string(), roots).error().message.find((base / "other").string()),
      std::string::npos)
      << "the refusal names the path";
  EXPECT_FALSE(resolve_inside_roots(mine.string(), {}).has_value());
  EXPECT_FALSE(fs::exists(runs / "new")) << "nothing is created";
}

}  // namespace
}  // namespace sivo
