// The pre-screens a tool call passes before it runs: a file tool's path that is really a program,
// a placeholder or nothing (with the rescue of a command line put into such a write as a shell
// call, which the executor's shell screen and consent then judge), placeholder paths, dependency
// installs in a single-file task, and a write to a missing file whose one namesake lives elsewhere
// in the target folder.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_::kernel {

// True when a regular file of that name lies in a folder of the environment's PATH.
bool found_on_path(const Env& env, std::string_view name);
// The command line rescued from a write_file whose path P (lower-cased, trimmed) named no file
// and whose content K (trimmed) is a command: PowerShell's encoded form, cmd's quoted form, or K.
std::string rescued_command_line(std::string_view p, std::string_view k);
// SIVO_TOOL_BUS: "1", "true" or "on" (trimmed, any case), read from the node's environment.
bool read_tool_bus_switch(const Env& env);

// What a screen decided: the call goes on (possibly rewritten), or it is answered without running.
struct ScreenDecision {
  std::optional<std::string> answer;  // set: the call is answered with this text
  bool is_error = true;
  std::string log;                // the line to log, when any
  bool placeholder_path = false;  // the call named a literal placeholder path
};

// Path sanity (program names, placeholders, a missing path) with the command-line rescue, then
// placeholder paths; may rewrite `call`.
ScreenDecision screen_file_path(const Env& env, ToolCall& call);
// A line edit (str_replace, replace_lines, insert_after_line, delete_lines) of a file that does not
// exist, carrying at least 41 bytes of text (after trimming): the file is created with that text as
// a write_file; may rewrite `call`.
ScreenDecision screen_line_edit_of_missing_file(ToolCall& call);
// A write_file of project scaffolding (package.json, server.js, README.md, notes and the like) in a
// task that asks for one self-contained file.
ScreenDecision screen_single_file_scaffolding(const ToolCall& call, bool makes_single_file);
// A write_file into a folder a file-moving request names: a placeholder file (".gitkeep",
// "_placeholder...") is answered by making the folder, and a helper script (.sh, .py, .js, .ps1,
// .bat, .cmd) is written to `helpers_dir` instead of the person's folder (nothing written without
// one); both answers are no errors. Other writes pass.
ScreenDecision screen_folder_task_write(const ToolCall& call, const std::vector<std::string>& named_folders,
                                        const std::optional<std::filesystem::path>& helpers_dir);
// A dependency install in a task that asks for one self-contained file.
ScreenDecision screen_dependency_install(const ToolCall& call, bool makes_single_file);
// A write_file to a missing file: when exactly one file of that name exists inside the target
// folder (never above it), the write goes to it; may rewrite `call` and sets `redirected_to`.
ScreenDecision screen_wrong_path_write(ToolCall& call,
                                       const std::optional<std::filesystem::path>& target_folder,
                                       std::optional<std::string>& redirected_to);

// How often each write_file path has been rewritten, and the breaker's counters.
struct WriteChurn {
  std::map<std::string, uint32_t> rewrites;  // path as given -> count
  uint32_t refused_rewrites = 0;
  uint32_t identical_rewrites = 0;
  // path as given -> the text the kernel's deterministic repair rewrote there last: a model that
  // writes that text again writes what the file already holds, repaired.
  std::map<std::string, std::string> repaired_from;
};

// The write-churn breaker of a write_file: a new file starts its count at 0; a write of a reply
// cut for length does not count. From the third rewrite on, a write identical to the file (or to
// the text the kernel's deterministic repair turned into the file) is answered as done (and from the second
// such write task_complete is forced), unless the file's check failed (`failing`, what it found): then the
// answer is that failure and nothing is forced. A fix attempt while a check still fails passes up to the
// fifth, and any other rewrite is refused with the way out.
ScreenDecision screen_write_churn(const ToolCall& call, WriteChurn& churn, bool length_stopped,
                                  const std::optional<std::string>& failing, bool& force_complete);

// A shell call that would start the application the request names a second time, once a call that
// ran showed it running: a launch (a program start the shell screen knows, or wine or an .exe sent
// to the background) with none of the inspection words (xdotool, pgrep, grep, python, …) is answered
// with the already-running text instead of being run.
ScreenDecision screen_duplicate_app_launch(const ToolCall& call, bool named_app_observed);

// The kernel's own answer to a call the person's consent stopped: refused, unanswered in time, or
// taken over; `tool` names the call, `stop.action` what it was asked about.
std::string kernel_consent_answer(std::string_view tool, const CallConsentStop& stop);

}  // namespace sivo::operator_::kernel
