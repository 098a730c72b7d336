// Shell commands of the operator's checks go through the operator's bash tool, so the project's
// tests and model-written scripts pass the same screens and run in the same sandbox as a command
// the model issued. The runner is the caller's door to that tool; these read its result text,
// which ends with "(exit code N)".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::pipeline_steps {

using BashRunner = std::function<boost::asio::awaitable<std::string>(
    std::string command, std::filesystem::path folder, std::chrono::seconds limit)>;

// The number of the last "(exit code N)" line; none without one.
std::optional<int> shell_exit_code(std::string_view result);
// The result without its exit-code line (and the hint after it).
std::string shell_output(std::string_view result);
// The bash tool ended the command at its time limit.
bool shell_timed_out(std::string_view result);
// The bash tool refused the command or could not run it at all (sandbox, screen, cancel).
bool shell_refused(std::string_view result);

// Every Python child of the checks is started with this, so no bytecode cache is left in the tree.
inline constexpr std::string_view kPythonNoBytecode = "PYTHONDONTWRITEBYTECODE=1 ";
// The interpreter of the one Python runner (SIVO_PYTHON, else python3 on PATH), shell-quoted, with
// the no-bytecode setting in front: how every Python command of the checks begins.
std::string python_command_prefix();

}  // namespace sivo::operator_::pipeline_steps
