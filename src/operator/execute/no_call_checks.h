// What a reply without any tool call is told when no required file is missing: the required files
// that exist but fail their syntax or compile check, then a Python name one module imports from a
// sibling that no longer defines it (a symbol changed in one file and not in its consumers), and
// the pending step of the run's todo list for the nudges.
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

struct BrokenReference {
  std::string importer;              // module stem of the importing file
  std::string name;                  // the name it imports
  std::string definer;               // module stem of the file it imports from
  std::vector<std::string> defined;  // the names the definer now defines at top level
};
// "from <sibling> import a, b" lines whose names the sibling's top level no longer defines.
std::vector<BrokenReference> find_cross_file_references(const std::vector<std::filesystem::path>& sources);

// The cross-file message for the folder of the first touched Python file; none without a broken
// reference (at most three are named).
std::optional<std::string> cross_file_message(const std::vector<std::string>& touched);

// The first open todo item's text, or "continue the build".
std::string pending_step(const std::vector<TodoItem>& todo);

}  // namespace sivo::operator_::execute
