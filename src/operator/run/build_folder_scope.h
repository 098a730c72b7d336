// The run's project folder is where its tool executor anchors a relative path and where the panel's
// change events look. A run without one would anchor its calls in the node process's own folder,
// and a call that places a file (a picture for the page) would find no folder to place it in: for
// the calls of one build it is the build folder, and what was there before comes back afterwards.
#pragma once

#include <filesystem>

#include "operator/run/run_context.h"

namespace sivo::operator_ {

class BuildFolderScope {
 public:
  BuildFolderScope(RunContext& run, const std::filesystem::path& build_dir)
      : run_(run), before_(run.project_folder) {
    if (run_.project_folder.empty() && !run_.worktree) run_.project_folder = build_dir;
  }
  ~BuildFolderScope() { run_.project_folder = before_; }
  BuildFolderScope(const BuildFolderScope&) = delete;
  BuildFolderScope& operator=(const BuildFolderScope&) = delete;

 private:
  RunContext& run_;
  std::filesystem::path before_;
};

}  // namespace sivo::operator_
