// The checks of a tool call that changed files, before the model sees its result: each touched
// file gets a bracket and string balance scan, a typo check of the identifiers the edit brought
// in, whether it defines what the request names for the file, for Python an undefined-name
// check, and then the automatic check of its language. Every
// finding is a warning line; the call's result block carries them all. Blocking: call from
// blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/code_checks/check_report.h"

namespace sivo::operator_::code_checks {

// Whether the call really changed a file (its result reports success and no "no change").
bool mutation_succeeded(std::string_view tool, std::string_view result);

// Runs of ASCII letters, digits and '_' that do not begin with a digit, in order, with repeats.
std::vector<std::string> identifier_words(std::string_view text);

// "Unbalanced brackets: ..." and "Possible unclosed string ..." findings of a file's text, with
// strings and comments skipped.
std::vector<std::string> balance_issues(std::string_view content);

// The "TYPO CHECK" messages for words of at least six characters the edit introduced that are one
// typed character away from a word used elsewhere in the file.
std::vector<std::string> typo_warnings(std::string_view path, std::string_view content,
                                       std::string_view inserted);

// The text the call put into the file (its new text argument, the added lines of a patch, or
// the whole content).
std::string inserted_text(std::string_view tool, const nlohmann::json& args, std::string_view result,
                          std::string_view content);

// (name, line) pairs of names a Python file's functions and classes load but never bind; empty
// when the interpreter cannot run or the file cannot be read.
std::vector<std::pair<std::string, uint64_t>> python_undefined_names(const CodeCheckServices& services,
                                                                     const std::filesystem::path& path);

// The language check of one file of the call: its report (for a write that carried its check, the
// write's result) and whether it failed.
struct LanguageCheck {
  std::filesystem::path path;
  std::string extension;  // lower-cased, without the dot
  std::string report;
  bool failed = false;
};

struct PostEditOutcome {
  bool checked = false;  // false: the call gets its normal result block
  std::vector<std::string> warnings;
  std::vector<LanguageCheck> language_checks;  // in file order
  bool failed = false;                         // a check of the call failed
  // The reports of the language checks that failed, each with the step diff after it: the
  // failures of the tool that made the edit.
  std::vector<std::string> failures;
  std::string block;  // "[tool] result\nwarnings" when there are warnings
  // "Syntax warning in <path>: <issues>" per file whose balance scan found issues: lines for the
  // run's journal and log, apart from the warning the model reads.
  std::vector<std::string> guard_lines;
};

// The check run of one call. `paths` are the call's target paths, already mapped into the run's
// folder; `edit_identifiers` (the run's) grows with the words of the Python text it inserted;
// `step_diff` (optional) is what a failing check appends (the latest committed step's diff);
// `request` (optional) is the run's request, which the intent check reads.
PostEditOutcome run_post_edit_checks(const CodeCheckServices& services, std::string_view tool,
                                     const nlohmann::json& args, std::string_view result,
                                     const std::vector<std::filesystem::path>& paths,
                                     std::set<std::string>& edit_identifiers,
                                     const std::function<std::string(std::string_view)>& step_diff = {},
                                     std::string_view request = {});

}  // namespace sivo::operator_::code_checks
