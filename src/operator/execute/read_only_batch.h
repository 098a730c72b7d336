// A reply whose every call only reads (and none is a shell command) runs as one batch: the calls
// are screened one after the other, the accepted ones announced, then run together, even when
// there is only one. A batch call's absolute path is mapped to where it lands in the run's
// worktree before it is announced, so the panel and the run read the same path.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_::execute {

// True when the names are not empty, each is a read-only tool and none is `bash`.
bool is_read_only_batch(const std::vector<std::string>& tools);

// Replaces an absolute "path" argument inside the project the worktree mirrors by its place in the
// worktree, and returns the mapping's note for the front of the call's result, so the model learns
// where its file went (the executor then sees a path already in place and says nothing). A
// relative path keeps its spelling, as the executor keeps it: the file tools anchor it in the
// worktree already and the executor adds its own note. A path that climbs out with ".." or starts
// at "~" is left for the file tools' resolver to refuse or expand; without a worktree the
// executor's workspace mapping applies and nothing changes here.
std::optional<std::string> map_batch_call_path(nlohmann::json& args,
                                               const std::optional<WorktreeIsolation>& worktree);

// The arguments a batch call is shown with: a relative "path" joined to the worktree, the file the
// call really reads. (The call itself keeps the model's spelling, which the file tools anchor in
// the worktree with their own note, so its result and what is learnt from it name no temporary
// worktree.) Climbing out with "..", starting at "~", blank or no worktree: as given.
nlohmann::json shown_batch_call_args(const nlohmann::json& args,
                                     const std::optional<WorktreeIsolation>& worktree);

}  // namespace sivo::operator_::execute
