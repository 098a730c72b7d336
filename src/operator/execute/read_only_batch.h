// A reply whose every call only reads (and none is a shell command) runs as one batch: the calls
// are screened one after the other, the accepted ones announced, then run together, even when
// there is only one. Each batch call's path is mapped to where it lands in the run's worktree
// before it is announced, so the panel and the run read the same path.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_::execute {

// True when the names are not empty, each is a read-only tool and none is `bash`.
bool is_read_only_batch(const std::vector<std::string>& tools);

// Replaces a non-empty "path" argument by its place in the worktree when that differs. A path
// that climbs out with ".." or starts at "~" is left as given, for the file tools' resolver to
// refuse or expand with its own message; without a worktree the executor's workspace mapping
// applies and the arguments stay as they are.
void map_batch_call_path(nlohmann::json& args, const std::optional<WorktreeIsolation>& worktree);

}  // namespace sivo::operator_::execute
