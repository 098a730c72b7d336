// The folders allowed as workspaces: where the file, project and worktree work of the program may
// read, write, delete, run, place worktrees or upload, by what it means to do there, and the named
// folders those lists are made of. Everything is computed anew on each call (a folder created
// after start-up counts at once); nothing is created on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo {

enum class WorkspaceAccess { read, write, remove, execute, worktree, upload };

// $HOME, else the account's home folder from the user database, else "/nonexistent" (a folder
// that is never there, so no root derived from it reaches real files).
std::filesystem::path home_folder(const Env& env);
// The home folder joined with "SivoProjects".
std::filesystem::path file_projects_root(const Env& env);
// The repository the program works in: `SIVO_REPO_ROOT` when it names a folder holding ".git",
// else the source checkout the program was built from when it holds ".git"; otherwise the first of
// the working folder and its ancestors that holds ".git"; otherwise the working folder.
std::filesystem::path workspace_repo_root(const Env& env);
// The same, read from the process environment.
std::filesystem::path workspace_repo_root();
// `repo_root` joined with ".sivo-worktrees".
std::filesystem::path worktrees_dir(const std::filesystem::path& repo_root);

// The allowed roots of a mode, in order, as written (not canonical): eleven shared by every mode
// (projects, uploads, media outputs, the two application folders in the user data folder, three
// folders of the temporary folder, the repository's worktrees, the temporary folder and /tmp),
// then for reading the home folder and the repository; for writing, running and worktrees the
// repository and the home folder's "Sivo"; nothing more for deleting and uploading.
std::vector<std::filesystem::path> list_workspace_roots(WorkspaceAccess access, const Env& env);

// The roots of every mode that lie in the shared temporary folders, in their order there: the
// three folders of the temporary folder, the temporary folder itself and /tmp. Any local user or
// program may make a folder in them, so nothing the node reads instructions from is chosen there.
std::vector<std::filesystem::path> shared_temporary_roots(const Env& env);

// The folders of an account other than the owner, the only places its runs work in: its projects
// folder (`accounts/<id>` in the projects root) and the folder of its runs (`accounts/<id>` in the
// node's private temporary folder inside `data_dir`). Nothing is created.
struct AccountFolders {
  std::filesystem::path projects;
  std::filesystem::path runs;
};
AccountFolders account_folders(int64_t account, const Env& env, const std::filesystem::path& data_dir);

// The canonical path `text` names when it is one of `roots` or lies inside one. The text is trimmed;
// a relative one is taken inside the first root. Refused: a blank text, a NUL byte, any ".."
// component, and a path that lies in no root or whose links lead out of it (each root is
// canonicalized, a root that does not exist is skipped, the existing part of the path is resolved
// and the rest appended as written). The refusal names the path.
Result<std::filesystem::path> resolve_inside_roots(std::string_view text,
                                                   const std::vector<std::filesystem::path>& roots);

// The folders of the node's own user that undo may restore into, in order: the first five shared
// roots (projects, uploads, media outputs, the two application folders) and the home folder's
// "Sivo". Never the temporary folder, /tmp or a folder in either (another user or program may
// have made it), nor the source checkout or its worktrees: a run that works there makes its
// folder known while it lives.
std::vector<std::filesystem::path> list_undo_roots(const Env& env);

}  // namespace sivo
