// The compile check of coding-task answers: the source goes to a Python interpreter on standard
// input and is compiled, never run. The check is advisory: an interpreter that is missing or that
// cannot be started holds nothing back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/python_runner.h"

namespace sivo::api::chat {

// Nothing when the source compiles or the check cannot run; "python3 compile check timed out"
// after 5 seconds; otherwise the interpreter's trimmed standard error, cut to 1200 bytes on a
// character boundary with "..." appended.
std::optional<std::string> python_compile_error(std::string_view source,
                                                const Env& env = ProcessEnv::instance());

// The error text as the repair prompt carries it: trimmed, at most 1200 bytes plus "...".
std::string clip_compile_error(std::string_view stderr_text);

}  // namespace sivo::api::chat
