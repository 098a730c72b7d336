// The two ways a caller runs something on this machine. `POST /system/execute` runs one program
// with its arguments, never through a shell: the command line is split into words by the shell's
// quoting rules, and lines that hold shell syntax, a destructive pattern or a program outside a
// short list of the system's own tools (those that show the machine and its files and start no
// other program: no shell, interpreter or wrapper such as env, find -exec, awk, sed, tar,
// timeout, nohup or setsid) are refused first. The program is the system's of that name (in
// /usr/bin, /bin, /usr/sbin or /sbin, never another folder on PATH), and it runs in a PID
// namespace of its own, so whatever it starts, even in a session of its own, ends when it ends, at
// the time limit, or with the node. `run_command_line` runs a whole command line through the shell
// for the owner's device terminal. Both runs get the allow-listed environment only, capped outputs,
// and at the time limit the whole process group is ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/process.h"
#include "core/result.h"
#include "core/shell_command.h"

namespace sivo::api::system {

// Bytes kept of each output stream of a run.
inline constexpr size_t kRunOutputCap = size_t{1} << 20;

using sivo::split_command_words;

// Why the execute route refuses a command line before anything starts.
struct ExecuteRefusal {
  int status = 400;
  std::string error;
  bool echo_command = false;  // the answer carries the command
};

// The largest request body of the execute route (a larger one is answered 413).
inline constexpr size_t kExecuteBodyLimit = 256 * 1024;
// The longest argument a program may be given (the kernel's limit of one argument, without its
// terminating NUL; a longer one is answered 400).
inline constexpr size_t kExecuteArgumentLimit = 128 * 1024 - 1;

// The programs the execute route runs.
const std::vector<std::string>& execute_allowed_programs();

// The program and its arguments of a command line the execute route may start (the program by its
// absolute path in one of the system's program folders), or its refusal.
std::variant<std::vector<std::string>, ExecuteRefusal> screen_execute_command(std::string_view command);

// The time limit of the execute route: 1..600 s from a whole non-negative number, else 60 s.
std::chrono::seconds execute_time_limit(const nlohmann::json& value);

// The time limit of the owner's device terminal: 1..120 s from a whole non-negative number (however
// large), else 20 s.
std::chrono::seconds device_shell_time_limit(const nlohmann::json& value);

struct CommandRun {
  std::optional<std::string> error;      // could not start, or "command timed out"
  std::string stdout_text, stderr_text;  // decoded as UTF-8 (invalid bytes replaced), trimmed
  bool success = false;
  bool timed_out = false;
  // The run was ended because the node is stopping (error "the node is stopping").
  bool stopped = false;
};

inline constexpr std::string_view kNodeStoppingText = "the node is stopping";


// Runs `argv` directly (argv[0] the program) in `cwd` (none: our own folder) under `limit`, in a
// PID namespace of its own when bubblewrap can make one here (else the process group is what is
// ended). Blocking. When `stopping` is cancelled (the node's stop) the process group is ended at
// once and the run says so.
CommandRun run_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                       std::chrono::seconds limit, std::shared_ptr<CancelToken> stopping = nullptr);

// Runs `line` through bash ("-lc"; "sh -c" where bash is missing) the same way. Blocking.
CommandRun run_command_line(std::string_view line, const std::optional<std::filesystem::path>& cwd,
                            std::chrono::seconds limit, std::shared_ptr<CancelToken> stopping = nullptr);

}  // namespace sivo::api::system
