// Windows habits in operator shell commands. `rewrite_windows_paths` makes drive paths such as
// C:\Users\ann\a.txt safe for bash (quoted, or with forward slashes when they hold wildcards, and
// with forward slashes inside inline "sh -c" scripts). `normalize_windows_command` is the form a
// command takes on a Windows host (prompt verbs to POSIX, WSL mount paths to drive paths, cmdlets
// to an encoded PowerShell command); Linux runs commands as written.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_ {

// Whether a path exists on disk.
using PathExists = bool (*)(const std::string& path);

// `exists` tells whether a path exists on disk (to join a path with blanks); the real file system
// when none.
std::string rewrite_windows_paths(std::string_view command, PathExists exists = nullptr);

std::string normalize_windows_command(std::string_view command);

// The command in the form PowerShell takes without any quoting: "powershell -NoProfile
// -NonInteractive -EncodedCommand " and the standard Base64 of its UTF-16LE bytes.
std::string encoded_powershell_command(std::string_view command);

}  // namespace sivo::operator_
