// The one gate from a client's path text to a local path: every file route, the file tools and the
// forwarded requests a peer serves pass it with what they mean to do there (read, write, delete,
// run, place a worktree, upload). A path is accepted only when its canonical form lies inside one
// of the mode's roots and outside every private location of the node and its user (the data
// folder's database, keys and secrets, ~/.ssh, ~/.gnupg, keyrings, browser profiles). Nothing is
// cached: roots and private locations are rebuilt on every call, so a folder made after start-up
// counts at once, and nothing is created on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/workspace_roots.h"

namespace sivo::files {

// What the gate reads of the node: the environment its named folders come from and the node's
// data folder (its database, WAL, key and secret files are never reached; only its uploads,
// outputs and models folders are).
struct PathRule {
  const Env* env = nullptr;
  std::filesystem::path data_dir;
  // Whether the roots in the shared temporary folders (`shared_temporary_roots`) count: not for a
  // caller that is not the owner's own app here (a paired device), since any user or program of
  // the machine may leave files there.
  bool shared_temporary_roots = true;
};

// A local path the gate accepted. Only `resolve_workspace_path` makes one, so a file operation
// that takes it cannot be handed a path that skipped the gate.
class AllowedPath {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }

 private:
  explicit AllowedPath(std::filesystem::path p) : path_(std::move(p)) {}
  friend Result<AllowedPath> resolve_workspace_path(std::string_view text, WorkspaceAccess access,
                                                    const PathRule& rule);
  std::filesystem::path path_;
};

// The gate. In order: trim; "path is required" for a blank text; "path contains a NUL byte";
// refused when not valid UTF-8 (so an over-long form of "." or "/" never decodes later) or when it
// still holds a percent-encoded dot, slash, backslash or NUL (a name that a second decoding would
// turn into a way out); "~" and "~/..." become the home folder; a relative path is taken inside
// the projects root; any ".." component is refused ("path traversal is not allowed"); the existing
// part is canonicalised (links followed; a dangling link is refused) and the rest appended; the
// result must equal or lie inside a canonical root of the mode (whole components), where the
// file-system root and the home folder themselves never count as roots of a mode that changes
// files; then it must not lie inside a private location, and for a mode that changes files it must
// not hold one either (moving or deleting a folder that holds the database is refused).
Result<AllowedPath> resolve_workspace_path(std::string_view text, WorkspaceAccess access,
                                           const PathRule& rule);

// A lexically cleaned absolute path: a relative one joined onto `projects_root`, "." dropped,
// any ".." refused ("path traversal is not allowed"), no component at all refused ("path is empty").
Result<std::filesystem::path> normalize_workspace_path(std::string_view text,
                                                       const std::filesystem::path& projects_root);

// The canonical form of an absolute, normalised path whose last components may not exist yet: the
// longest existing ancestor is canonicalised and the missing names appended as written. An entry
// that exists as a link is resolved, so a dangling link fails ("cannot canonicalize path: ...").
Result<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

// The node's and its user's private locations, canonical, in a fixed order.
std::vector<std::filesystem::path> private_locations(const PathRule& rule);

// Whether an accepted path is a folder no delete may remove: the file-system root, the home
// folder, the repository root or one of the delete roots itself.
bool is_protected_folder(const AllowedPath& path, const PathRule& rule);

}  // namespace sivo::files
