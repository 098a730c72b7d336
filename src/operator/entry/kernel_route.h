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

// The kernel's output among the named outputs: the candidates are those that are no regular file
// (as written or under the root) yet, and those the request asks to write by their file name (any
// case: "fix index.html", "save it to notes.md"; a file the request only reads is no candidate);
// the first that is not there yet, else the first candidate, joined to the root unless absolute.
// None without a candidate.
std::optional<std::filesystem::path> kernel_output_path(const std::vector<std::string>& named_outputs,
                                                        std::string_view request,
                                                        const std::filesystem::path& root);

}  // namespace sivo::operator_
