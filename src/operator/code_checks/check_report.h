// What every automatic code check shares: the services a check runs with, the outcome of a check
// chosen by file name, and the two readings of a report (a failure, a pass). A report is one text
// whose first line carries the check's tag and verdict; a finding adds the tool's excerpt and an
// instruction that begins "You MUST fix".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/process.h"

namespace sivo::operator_::code_checks {

// The first syntax error a JavaScript/TypeScript parser finds in a source text.
struct ScriptSyntaxFinding {
  std::string message;
  uint64_t line = 1;      // 1-based
  std::string line_text;  // that line of the source
  std::string further;    // the errors after it (four at most), as describe_script_finding shows each
};

// The node's JavaScript/TypeScript parser: the source, its file name (which picks the grammar) and
// how long the parse may take; nothing when the source parses (a parse that gives up is a finding,
// never a pass). A plain
// function: the parse keeps no state, and a parse that outlasts its limit runs on with its own copy.
using ScriptSyntaxParser = std::optional<ScriptSyntaxFinding> (*)(std::string_view source,
                                                                  std::string_view file_name,
                                                                  std::chrono::milliseconds time_limit);

// Wraps a command that runs code the operator wrote (cargo runs build scripts and procedural
// macros) into the node's sandbox with `writable_root` writable; nothing when no sandbox can run.
using SandboxWrap = std::function<std::optional<ProcessSpec>(const ProcessSpec& spec,
                                                             const std::filesystem::path& writable_root)>;

// How long each outside tool may take.
struct CodeCheckLimits {
  std::chrono::milliseconds bash{20'000};
  std::chrono::milliseconds python{20'000};
  std::chrono::milliseconds rustc{120'000};
  std::chrono::milliseconds cargo{600'000};
  std::chrono::milliseconds script_parse{20'000};
};

struct CodeCheckServices {
  const Env& env;                    // PATH for the tools, SIVO_PYTHON for the interpreter
  ScriptSyntaxParser script_parser;  // none: the JavaScript and TypeScript checks say they could not run
  SandboxWrap sandbox;               // none: cargo check does not run
  CodeCheckLimits limits;
  std::optional<std::filesystem::path> cargo_target_dir;  // used for files of the operator's worktrees
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();  // the rustc smoke output
};

// The result of the check chosen for a file: its extension, ASCII lower-cased, without the dot,
// and the check's report.
struct CodeCheckOutcome {
  std::string extension;
  std::string report;
};

// True when the report holds "✗", "ERROR:", "TIMEOUT" or "could not" (exact case).
bool output_reports_failure(std::string_view text);
// False for a failure; else true when the lower-cased text holds "syntax ok", "parses cleanly" or
// "structure ok".
bool output_reports_check_ok(std::string_view text);

// The last `n` lines of `text`, in order, joined with line breaks and trimmed.
std::string last_lines(std::string_view text, size_t n);
// The first `n` lines of `text`, joined with line breaks.
std::string first_lines(std::string_view text, size_t n);

// The whole file as bytes; on failure nothing, with `error` set to the system's reason.
std::optional<std::string> read_check_file(const std::filesystem::path& path, std::string& error);

// The extension of the path's last component: the text behind its last dot, ASCII lower-cased;
// empty for a name without one or whose only dot is its first character (.bashrc).
std::string lowered_extension(const std::filesystem::path& path);

}  // namespace sivo::operator_::code_checks
