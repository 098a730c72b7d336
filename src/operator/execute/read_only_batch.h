// A reply whose every call only reads (and none is a shell command) runs as one batch: the calls
// are screened one after the other, the accepted ones announced, then run together, even when
// there is only one. A batch call's path is mapped to where it lands in the run's worktree before
// it is announced, so the panel and the run read the same path.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_::execute {

// True when the names are not empty, each is a read-only tool and none is `bash`.
bool is_read_only_batch(const std::vector<std::string>& tools);

// Replaces a batch call's "path" by where it lands in the run's worktree, so the panel, the call
// and the run's records all name the file really read: an absolute path inside the project the
// worktree mirrors is moved into the worktree and the mapping's note returned for the front of the
// call's result, so the model learns where its file went; a relative one is joined to the worktree
// and needs no note (the model's own spelling named that file). A path that climbs out with "..",
// starts at "~" or is blank is left for the file tools' resolver to refuse or expand, and an
// absolute path outside the project stays as given, for the file tools to refuse; without a
// worktree the executor's workspace mapping applies and nothing changes here.
std::optional<std::string> map_batch_call_path(nlohmann::json& args,
                                               const std::optional<WorktreeIsolation>& worktree);

}  // namespace sivo::operator_::execute
