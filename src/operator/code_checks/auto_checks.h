// The automatic check of a written file: exactly one check, chosen by the file's extension, runs
// and its report goes back to the operator before it writes anything else. Also the batch of
// checks over every file a run wrote (the operator run's source gate) and the suffix the write
// tool adds to its result. Blocking: call from blocking work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "operator/code_checks/check_report.h"

namespace sivo::operator_::code_checks {

// py; js mjs cjs; jsx ts tsx mts cts; json; html htm (their inline scripts); css; sh bash; rs
// (compared lower-cased). Nothing for any other extension.
std::optional<CodeCheckOutcome> run_auto_code_checks(const CodeCheckServices& services,
                                                     const std::filesystem::path& path);

// True only when the file exists, a check applies to it and its report is a pass (the kernel's
// acceptance of a finished file).
bool file_passes_code_check(const CodeCheckServices& services, const std::filesystem::path& path);

// What the write tool appends for an outcome: " [syntax OK (ext)]" for a pass, else
// " [SYNTAX ERROR (ext) — fix THIS file before writing others: <first line>]" followed by the rest
// of the report, which holds the error and its line.
std::string write_check_suffix(const CodeCheckOutcome& outcome);
// The verdict a write tool's result already carries from that suffix: true for a pass, false for
// a SYNTAX ERROR; nothing when the result has no suffix (no check ran for the file).
std::optional<bool> write_check_verdict(std::string_view result);

// The kinds of the batch checks, tested in this order (the first that matches decides).
bool is_node_check_path(const std::filesystem::path& path);    // extension exactly js, mjs or cjs
bool is_script_check_path(const std::filesystem::path& path);  // lower-cased .jsx .ts .tsx .mts .cts
bool is_json_check_path(const std::filesystem::path& path);    // extension exactly json
bool is_html_check_path(const std::filesystem::path& path);    // extension exactly html or htm
bool is_css_check_path(const std::filesystem::path& path);     // extension exactly css
bool is_shell_check_path(const std::filesystem::path& path);   // extension exactly sh or bash
bool is_python_check_path(const std::filesystem::path& path);  // ends in ".py" as written

// The failing checks over `paths` ("<path>:\n<report>"), each distinct path once, in order.
std::vector<std::string> run_auto_checks_for_files(const CodeCheckServices& services,
                                                   const std::vector<std::filesystem::path>& paths);

// The source gate's verdict over the written files.
struct NothingToCheck {};
struct Parsed {
  size_t count = 0;  // written files with a checkable extension
};
struct DoesNotParse {
  std::vector<std::string> failures;
  std::string first;  // the first 400 characters of the first failure
};
using SourceParseVerdict = std::variant<NothingToCheck, Parsed, DoesNotParse>;

// The verdict from the batch's failures and the count of checkable files.
SourceParseVerdict source_parse_verdict(std::vector<std::string> failures, size_t checkable_count);
// "NothingToCheck", "Parsed(N)" or "DoesNotParse { failures: [...], first: ... }", for the log.
std::string describe_source_parse_verdict(const SourceParseVerdict& verdict);

}  // namespace sivo::operator_::code_checks
