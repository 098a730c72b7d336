// The operator's bash tool body: one command, an optional working folder and a time-out in, one
// result text out. It refuses an empty call and host-level command prefixes, picks the working
// folder when none is given, and runs the command with the shell runner inside the sandbox (a
// sandbox that cannot run refuses the command).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "operator/run/run_context.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_ {

struct BashToolRequest {
  std::string command;
  // The command as the model wrote it, before the anchor folder was put around it: what the
  // host-level refusal tests and quotes. Empty: `command` itself.
  std::string written;
  std::optional<std::filesystem::path> working_dir;
  std::chrono::seconds timeout{120};
  std::shared_ptr<CancelToken> cancel;
  int64_t account_id = 1;
  // The folder the command may write; the working folder when empty.
  std::filesystem::path working_root;
  VerifiedCommands* verified = nullptr;  // the run's verified commands; none: not kept
  bool read_only = false;                // the command may change nothing in the working root
  // Commands that worked in earlier attempts at the task class, named when this one fails.
  std::vector<std::string> recipe_hints;
  // False: the command runs in a network namespace with nothing in it, whatever it is.
  bool network = true;
  // Further folders the command may write (the run's shared build cache).
  std::vector<std::filesystem::path> writable_extras;
};

inline constexpr std::string_view kEmptyBashCommandText =
    "Error: bash command is required. Provide one concrete shell command; an empty bash call is not "
    "progress.";

std::string run_bash_tool(sandbox::ShellSandbox& sandbox, const BashToolRequest& request,
                          const Env& env = ProcessEnv::instance());

// True when a word of the command (split at whitespace, "&", "(", ")", ";" and "|") is "cargo".
bool has_cargo_word(std::string_view command);

// The folder a command runs in when the call names none: the process's current folder unless it
// is "/", else the home folder, else "/tmp"; for a git command the nearest enclosing repository.
std::filesystem::path default_bash_folder(std::string_view command, const Env& env);

}  // namespace sivo::operator_
