// The route that hands a whole build to the agent kernel: its switch, and the output the kernel
// is locked to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_ {

// SIVO_KERNEL_ALL_BUILDS is exactly "1", "true" or "on".
bool kernel_all_builds_enabled(const Env& env);

// The kernel's output among the named outputs: the candidates are those that do not exist (as
// written or under the root) or whose file name the request mentions (any case); the first that
// does not exist there, else the first candidate, joined to the root unless absolute. None
// without a candidate.
std::optional<std::filesystem::path> kernel_output_path(const std::vector<std::string>& named_outputs,
                                                        std::string_view request,
                                                        const std::filesystem::path& root);

}  // namespace sivo::operator_
