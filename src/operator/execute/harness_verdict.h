// How the completion path reads a failed run of the project's own check: a machine that could
// not run it (no sandbox, no interpreter, a cargo lock or a full disk) is told apart from code
// that fails it, so correct work is not failed for its host.
#pragma once

#include <string_view>

namespace sivo::operator_::execute {

// The marker the phase writes in front of a check it could not start at all.
inline constexpr std::string_view kInfraUnavailable = "[infra-unavailable]";

// True when any word of the shell command is `cargo`: only cargo's output is read for cargo's
// environment problems (a Python traceback naming a missing file is the code's failure).
bool command_runs_cargo(std::string_view command);

// True when the failed check's report says the check could not run: the phase's own marker, or,
// for a cargo command, an environment problem in cargo's output.
bool harness_could_not_run(std::string_view report, std::string_view command);

}  // namespace sivo::operator_::execute
