// Confinement of outside paths under a root folder: the one place that turns a relative path
// given by a client, a model or a tool into a real path, refusing every way out of the root
// (".." segments, absolute paths, NUL bytes, symbolic links that lead outside), the read of a
// file at such a path that never follows a link at the file itself, and the atomic write of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// The bytes of the regular file `relative` names under `root`: its folder is confined as above
// (and must exist), and the file is opened without following a symbolic link at it, wherever
// the link points, so a link planted in the folder is refused rather than read. Refused also:
// not a regular file (a folder, a pipe), more than `max_bytes`.
Result<std::string> read_confined_file(const std::filesystem::path& root, std::string_view relative,
                                       uint64_t max_bytes);

// Writes `content` to the file `relative` names under `root` (confined as above, its folder must
// exist) atomically: a new temporary file beside it, then a rename over the target, so readers
// see the old text or the new one and a symbolic link at the target is replaced, never followed.
Status write_confined_file(const std::filesystem::path& root, std::string_view relative,
                           std::string_view content);

}  // namespace sivo
