// The route that hands a whole build to the agent kernel: its switch, and the output the kernel
// is locked to; and the absolute form of a run's target path.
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

// The target path against the run's workspace root: the path itself when it is absolute or when
// the root is blank, else the root joined with it, as text (bytes that are not UTF-8 replaced).
std::string resolve_target_path(std::string_view path, std::string_view root);

// The kernel's output among the named outputs. A named file that is not a regular file (as
// written, nor under the root) is a candidate; an existing one only when the request names it as
// a file to write (the writing-verb test), so a file the request only reads is never the output.
// The first candidate that is not a regular file as written is chosen, else the first candidate,
// then resolved against the root. None without a candidate.
std::optional<std::filesystem::path> select_kernel_target_path(const std::vector<std::string>& named_outputs,
                                                        std::string_view request,
                                                        const std::filesystem::path& root);

}  // namespace sivo::operator_
