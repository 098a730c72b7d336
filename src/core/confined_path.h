// Confinement of outside paths under a root folder: the one place that turns a relative path
// given by a client, a model or a tool into a real path, refusing every way out of the root
// (".." segments, absolute paths, NUL bytes, symbolic links that lead outside), and the atomic
// write of a file at such a path.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace sivo {

enum class PathPresence {
  kMustExist,     // the target must exist (a file to read or serve)
  kMayBeMissing,  // the target may be missing (a file about to be written)
};

// The canonical path that `relative` names under `root`. Segments are separated by '/'; empty
// and "." segments are skipped, so "" names the root itself. Refused: a NUL byte, a leading '/',
// any ".." segment, a root that cannot be resolved, a missing target under kMustExist, and a
// target whose resolved form (every symbolic link followed) lies outside the canonical root.
// Under kMayBeMissing the part that exists is resolved and the rest is appended as written.
Result<std::filesystem::path> confine_path(const std::filesystem::path& root, std::string_view relative,
                                           PathPresence presence = PathPresence::kMustExist);

// Whether `p` is `folder` or lies under it, compared segment by segment as written (no link is
// followed: give both in the same form, canonical or lexical). A trailing separator on `folder`
// changes nothing.
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& p);

// Writes `content` to the file `relative` names under `root` (confined as above, its folder must
// exist) atomically: a new temporary file beside it, then a rename over the target, so readers
// see the old text or the new one and a symbolic link at the target is replaced, never followed.
Status write_confined_file(const std::filesystem::path& root, std::string_view relative,
                           std::string_view content);

}  // namespace sivo
