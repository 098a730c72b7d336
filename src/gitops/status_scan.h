// The quick look `status` takes before asking libgit2: the index's file data is checked against
// the working tree on several threads, and the folders are read for names the index lacks, so
// libgit2 compares only the paths that can differ from the index or HEAD instead of every file
// of the tree one by one.
#pragma once

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

namespace sivo::gitops {

// What the scan found: the paths whose status may not be clean, sorted (index entries whose file
// data (times, size, inode, mode) differs from the file or that were written too close to the
// index to trust it, files the index lacks outside ignored folders when untracked files are
// asked for, and both sides of every HEAD-to-index difference), and whether the index's own
// record of its tree says it holds exactly HEAD's tree (nothing staged).
struct StatusCandidates {
  std::vector<std::string> paths;
  bool index_is_head = false;
};

// Nothing when the scan cannot vouch for the rest (a bare or case-insensitive repository, an
// unmerged, sparse, intent-to-add or submodule entry, a nested repository, a folder that cannot be
// read, a symbolic link where the index has a folder): the caller then asks libgit2 about the
// whole tree.
std::optional<StatusCandidates> status_candidate_paths(git_repository* repo, bool untracked);

}  // namespace sivo::gitops
