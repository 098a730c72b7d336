#include "core/workspace_roots.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "core/user_folders.h"

namespace sivo {

namespace fs = std::filesystem;

namespace {

#ifdef SIVO_BUILD_SOURCE_DIR
constexpr const char* kBuildCheckout = SIVO_BUILD_SOURCE_DIR;
#else
constexpr const char* kBuildCheckout = "";
#endif

bool holds_git(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::exists(folder / ".git", ec);
}

fs::path temporary_folder(const Env& env) {
  if (auto dir = env::non_blank(env, "TMPDIR")) return fs::path(*dir);
  return "/tmp";
}

// The folders the program keeps for its user: the projects folder, uploads, media outputs and
// the two application folders in the user data folder.
std::vector<fs::path> own_folders(const Env& env) {
  const MediaFolderRoots media = media_folder_roots(env);
  return {
      file_projects_root(env),       uploads_dir(media), media_outputs_dir(media), media.base / "sivora",
      media.base / "com.sivora.app",
  };
}

}  // namespace

fs::path home_folder(const Env& env) {
  if (auto home = env::non_blank(env, "HOME")) return fs::path(*home);
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return "/nonexistent";
}

fs::path file_projects_root(const Env& env) { return home_folder(env) / "SivoProjects"; }


fs::path workspace_repo_root() {
  if (holds_git(kBuildCheckout)) return kBuildCheckout;
  std::error_code ec;
  fs::path working = fs::current_path(ec);
  if (ec) working = ".";
  for (fs::path folder = working;; folder = folder.parent_path()) {
    if (holds_git(folder)) return folder;
    if (folder == folder.parent_path()) break;
  }
  return working;
}

fs::path worktrees_dir(const fs::path& repo_root) { return repo_root / ".sivo-worktrees"; }

std::vector<fs::path> list_workspace_roots(WorkspaceAccess access, const Env& env) {
  const fs::path temp = temporary_folder(env);
  const fs::path repo = workspace_repo_root();
  std::vector<fs::path> roots = own_folders(env);
  roots.insert(roots.end(), {
                                temp / "sivora-uploads",
                                temp / "sivo-operator-code-worktrees",
                                temp / "sivo-artifacts",
                                worktrees_dir(repo),
                                temp,
                                "/tmp",
                            });
  switch (access) {
    case WorkspaceAccess::read:
      roots.push_back(home_folder(env));
      roots.push_back(repo);
      break;
    case WorkspaceAccess::write:
    case WorkspaceAccess::execute:
    case WorkspaceAccess::worktree:
      roots.push_back(repo);
      roots.push_back(titled_builds_folder(profile_dir(env).value_or(home_folder(env))));
      break;
    case WorkspaceAccess::remove:
    case WorkspaceAccess::upload:
      break;
  }
  return roots;
}

std::vector<fs::path> list_undo_roots(const Env& env) {
  std::vector<fs::path> roots = own_folders(env);
  roots.push_back(titled_builds_folder(profile_dir(env).value_or(home_folder(env))));
  return roots;
}

}  // namespace sivo
