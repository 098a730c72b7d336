#include "core/workspace_roots.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "core/confined_path.h"
#include "core/private_temp.h"
#include "core/text.h"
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

fs::path workspace_repo_root(const Env& env) {
  if (auto named = env::non_blank(env, "SIVO_REPO_ROOT"); named && holds_git(*named)) return fs::path(*named);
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

fs::path workspace_repo_root() { return workspace_repo_root(ProcessEnv::instance()); }

fs::path worktrees_dir(const fs::path& repo_root) { return repo_root / ".sivo-worktrees"; }

std::vector<fs::path> list_workspace_roots(WorkspaceAccess access, const Env& env) {
  const fs::path repo = workspace_repo_root(env);
  const std::vector<fs::path> shared = shared_temporary_roots(env);
  std::vector<fs::path> roots = own_folders(env);
  roots.insert(roots.end(), shared.begin(), shared.begin() + 3);
  roots.push_back(worktrees_dir(repo));
  roots.insert(roots.end(), shared.begin() + 3, shared.end());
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

std::vector<fs::path> shared_temporary_roots(const Env& env) {
  const fs::path temp = temporary_folder(env);
  return {temp / "sivora-uploads", temp / "sivo-operator-code-worktrees", temp / "sivo-artifacts", temp,
          "/tmp"};
}

AccountFolders account_folders(int64_t account, const Env& env, const fs::path& data_dir) {
  const std::string id = std::to_string(account);
  return {file_projects_root(env) / "accounts" / id, data_dir / kPrivateTempFolderName / "accounts" / id};
}

Result<fs::path> resolve_inside_roots(std::string_view raw, const std::vector<fs::path>& roots) {
  const std::string_view given = text::trim(raw);
  if (given.empty()) return fail("path is required");
  if (given.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  if (roots.empty()) return fail("no folder is allowed here");
  fs::path written{std::string(given)};
  if (written.is_relative()) written = roots.front() / written;
  // Refused wherever it stands, even where it would stay inside a root.
  for (const auto& part : written)
    if (part == "..") return fail("path traversal is not allowed: " + std::string(given));
  const fs::path lexical = written.lexically_normal();
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) continue;
    // The path may be written through the root as given or through its canonical form; either
    // way the rest is resolved inside the canonical root, so no link leads out.
    for (const fs::path& base : {root.lexically_normal(), canonical}) {
      if (!path_is_inside(base, lexical)) continue;
      const fs::path rest = lexical.lexically_relative(base);
      auto confined = confine_path(canonical, rest == "." ? std::string() : rest.generic_string(),
                                   PathPresence::kMayBeMissing);
      if (confined) return confined;
    }
  }
  return fail("path is outside the allowed folders: " + lexical.string());
}

std::vector<fs::path> list_undo_roots(const Env& env) {
  std::vector<fs::path> roots = own_folders(env);
  roots.push_back(titled_builds_folder(profile_dir(env).value_or(home_folder(env))));
  return roots;
}

}  // namespace sivo
