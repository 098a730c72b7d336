// What a self-built tool's run and self-test commands may be: a list of words (never a shell
// line) that starts one of a fixed set of script interpreters and names a script inside the
// tool's own folder, with no shell syntax, no way out of the folder and no interpreter flag (a
// flag such as -c can carry a whole program). The refusal sentences reach the user and the
// builder model as they stand.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sivo::self_extension {

inline constexpr std::array<std::string_view, 8> kToolInterpreters = {
    "python", "python3", "py", "node", "sh", "bash", "pwsh", "powershell"};
inline constexpr std::array<std::string_view, 5> kScriptExtensions = {"py", "js", "mjs", "sh", "ps1"};
inline constexpr size_t kMaxCommandWords = 12;

struct CommandRefused {
  std::string reason;
};
// The script's path relative to the tool folder ("/" between parts), or the refusal.
using CommandCheck = std::variant<std::string, CommandRefused>;

CommandCheck validate_tool_command(const std::vector<std::string>& words,
                                   const std::filesystem::path& folder);

// The same with the label ("run" or "selftest") in the refusal; empty text when the command passes.
std::string check_tool_command(const std::vector<std::string>& words, const std::filesystem::path& folder,
                               std::string_view label);

// The interpreter word as the table holds it: lower-cased, one trailing ".exe" removed.
std::string interpreter_key(std::string_view word);

}  // namespace sivo::self_extension
