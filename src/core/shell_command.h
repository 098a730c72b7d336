// Commands the chat hands to the machine. A command text from outside is never given to a shell:
// one that holds a shell metacharacter or a control character (a line break would end the command
// and start another) is refused before anything runs. A short PowerShell script runs as one argument
// of the PowerShell program, found on PATH, with the allow-listed environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/process.h"
#include "core/result.h"

namespace sivo {

// The refusal text for a command that has_shell_metacharacters rejects.
inline constexpr std::string_view kShellMetacharactersRefusal = "shell metacharacters are not allowed";

// The words of a command line as a POSIX shell splits them (blanks, tabs and line breaks
// separate; single quotes, double quotes and backslashes quote; "#" at a word's start comments to
// the line's end); nothing for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> split_command_words(std::string_view line);

// True when the text holds any of $ & ; < > ` | or a control character (U+0000-U+001F, U+007F).
bool has_shell_metacharacters(std::string_view text);

// Runs "pwsh" (PowerShell 7) when it is on PATH, else "powershell", with -NoProfile,
// -NonInteractive, -Command and the script as one argument. Blocking: call it from blocking work.
// The outcome holds the exit status and both streams; the error is the launch failure (no
// PowerShell installed, or it could not start).
Result<ProcessOutcome> run_powershell_script(std::string_view script, const Env& env = ProcessEnv::instance());

}  // namespace sivo
