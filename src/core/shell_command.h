// Commands the chat hands to the machine. A command text from outside is never given to a shell:
// one that holds a shell metacharacter or a control character (a line break would end the command
// and start another) is refused before anything runs.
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

}  // namespace sivo
