// Which repository a code task works on. A request about this program's own source works in the
// checkout it is run from (or the node's own source tree); any other request in the first folder
// it names that is a real project folder, else in a scratch folder of its own that the same
// request always maps to. The run's caller can name the folder itself: a project folder it gives
// is the root, unless the request aims at this program's own source.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/text/request/read.h"

namespace sivo::operator_ {

// What the root rules look at besides the request: the person's home (what "~/" names), the
// node's working folder, this node's own source tree, and the folder scratch roots are made in.
struct RepoRootPlaces {
  std::filesystem::path home;
  std::optional<std::filesystem::path> working_folder;
  std::optional<std::filesystem::path> own_source_root;
  std::filesystem::path scratch_base;
};

// The scratch root of a request that names no project folder: scratch_base/"sivo-code-task-" and
// the SipHash-1-3 (zero keys) of the request's bytes followed by 0xFF, as 16 hex digits.
std::filesystem::path code_task_scratch_folder(std::string_view core_request,
                                               const std::filesystem::path& scratch_base);

// The repository a code request works in (`request`: the run's request, its heading stripped where
// the run started): for this program's own
// source, the nearest checkout of it at or above the working folder, else the working folder when
// it holds .git or Cargo.toml, else the node's own source tree; otherwise the first absolute
// folder the request names that exists, holds no "..", has two names at least, is no system
// folder and is not the home folder itself, canonical; else the request's scratch folder (made
// here). None when no rule gives a folder.
std::optional<std::filesystem::path> resolve_target_repo_root(std::string_view request,
                                                              const RequestRead& read,
                                                              const RepoRootPlaces& places);

// The root of a code task, before its build folder is chosen: the project folder the caller gave
// (canonical) unless the request aims at this program's own source; else, when the caller gave a
// project folder at all (even blank) or the request aims at this program's source, the nearest
// checkout of this program at or above the build workspace, the build workspace itself when it
// holds .git or Cargo.toml, and (for a request about this program's source only) the node's own
// source tree; else what resolve_target_repo_root finds.
std::optional<std::filesystem::path> code_task_repo_root(const std::optional<std::string>& project_dir,
                                                         std::string_view core_request,
                                                         const RequestRead& read,
                                                         const std::filesystem::path& build_workspace,
                                                         const RepoRootPlaces& places);

}  // namespace sivo::operator_
