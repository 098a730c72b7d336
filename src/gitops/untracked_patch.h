// The untracked files of a working tree as a patch (each a new file diffed against empty, binary
// content included), made through a temporary index that holds HEAD's tree and those files. The
// repository's own index and files are never touched, so the patch can be kept before a reset
// and a clean remove the files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::gitops {

// Files git would list as untracked (ignored ones left out), except those under the folders named
// in `left_out` (relative, ending in "/"); "" when there are none. Errors begin "gitops: ".
Result<std::string> untracked_files_patch(const std::filesystem::path& repo,
                                          const std::vector<std::string>& left_out = {});

}  // namespace sivo::gitops
