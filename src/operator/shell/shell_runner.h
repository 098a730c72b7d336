// The shell runner: one operator shell command through "bash -lc" inside the sandbox, in the
// task's working folder, with the allow-listed environment (no key, token or setting of ours),
// standard output and error capped apart, and the whole process tree ended on time-out or when
// the run is cancelled. The result is the text the model sees, ending in "(exit code {N})"; every
// failure is such a text with N = -1.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "operator/run/run_context.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_ {

inline constexpr size_t kShellStreamCap = 262144;

struct ShellRunRequest {
  std::string command;
  std::filesystem::path working_dir;
  std::chrono::seconds timeout{120};
  std::shared_ptr<CancelToken> cancel;  // the run's flag; none: never cancelled
  sandbox::SandboxLayout sandbox;
  // Where the verification commands of a successful run are remembered; none: not kept.
  VerifiedCommands* verified = nullptr;
  // Commands that worked in earlier attempts at this kind of task (the failure hint's source).
  std::vector<std::string> recipe_hints;
};

std::string run_shell_command(const ShellRunRequest& request);

// "Command refused: {reason}. Nothing was run.\nCommand: {command}" (both trimmed; an empty
// reason reads "sandbox execution is unavailable").
std::string bash_refusal_text(std::string_view command, std::string_view reason);

// The exit code the result text ends with ("exit code N)" or "sandbox exit code N)"): the text
// after the last "exit code " up to the next ")", trimmed; nothing when absent or not a number.
std::optional<int> exit_code_from_result(std::string_view text);

}  // namespace sivo::operator_
