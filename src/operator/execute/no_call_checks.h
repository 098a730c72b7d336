// What a reply without any tool call is told when no required file is missing: the required files
// that exist but fail their syntax or compile check, then a Python name one module imports from a
// sibling that no longer defines it or a call of a renamed function's old name (a symbol changed in
// one file and not in its consumers), and the pending step of the run's todo list for the nudges.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operator/execute/todo_list.h"

namespace sivo::operator_::execute {

// One check of an existing file: its report, or none when the file's kind has no check.
using FileCheck = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

// "NOT DONE — these files exist but FAIL a syntax/compile check: ..." naming each failing file with
// the first line of its report that mentions an error; none when every file passes.
std::optional<std::string> failing_files_message(const std::vector<std::filesystem::path>& existing,
                                                 const FileCheck& check);

// The Python files of a folder (not below it), by name; at most 60.
std::vector<std::filesystem::path> collect_python_sources(const std::filesystem::path& folder);

// One module's stem (billing for billing.py) and its text.
struct ModuleSource {
  std::string module;
  std::string text;
};

// A name one module takes from a sibling that no longer has it: an import (`candidates` every name
// the sibling now defines or imports, sorted), or a call of the old spelling of a renamed function
// in a file importing one sibling name (`candidates` that one name).
struct CrossFileReference {
  std::string file;    // module stem of the importing file
  std::string module;  // module stem of the sibling
  std::string name;    // the imported name, or the called stale name
  std::vector<std::string> candidates;
  bool stale_call = false;
};
// Line by line, without parsing: "from M import N" where the sibling M (among the inputs, not a
// library module, without a module-level __getattr__) no longer defines N, and calls of a near-name
// of the one imported sibling name (its part after the last "_" the same: compute_total for
// calc_total). Findings follow the input order, each (file, module, name) once.
std::vector<CrossFileReference> find_cross_file_references(const std::vector<ModuleSource>& modules);
// The same over files (each read; an unreadable one is left out).
std::vector<CrossFileReference> find_cross_file_references(const std::vector<std::filesystem::path>& sources);

// The cross-file message for the folder of the first touched Python file; none without a broken
// reference (at most three are named).
std::optional<std::string> cross_file_message(const std::vector<std::string>& touched);

// The first open todo item's text, or "continue the build".
std::string pending_step(const std::vector<TodoItem>& todo);

}  // namespace sivo::operator_::execute
