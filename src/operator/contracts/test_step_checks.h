// Exact text checks the post-run repairs of test steps and CSV files read a request and a folder
// with: whether the request asks to write (and run) a test, the function it calls, whether a
// module defines a function, the Python files below a folder, and the plain comma-split CSV table
// with its column look-up and case change. Nothing here calls a model or writes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::contracts {

// An authoring verb ("write", "create", "add", "make", "author") as a whole word and a test
// phrase ("a test", "unit test", "test file", …) anywhere in the lower-cased request.
bool asks_to_write_test(std::string_view request);
// asks_to_write_test, no refusal ("don't write a test", "skip the test", …) and a run phrase
// ("run the test", "run it", …).
bool asks_to_write_and_run_test(std::string_view request);

// The first identifier written directly before a '(' (first character a letter or '_') that is
// not one of def, class, print, return, range, len, str, int.
std::optional<std::string> first_called_name(std::string_view text);

// Some line, after leading white space, is "def " or "async def ", the name and then '(' (white
// space allowed between the parts).
bool defines_python_function(std::string_view text, std::string_view name);

// Every regular file below `folder` (recursively) whose name ends in ".py", in walk order; an
// unreadable folder gives what was found before it.
std::vector<std::filesystem::path> python_files_below(const std::filesystem::path& folder);

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The first non-blank line is the header, every later non-blank line a row; every line split at
// each ',' with each cell trimmed. Quotes are not read: a comma inside quotes still splits. A text
// without a non-blank line gives nothing.
std::optional<CsvTable> parse_csv_table(std::string_view text);
// The first header cell equal to the name, ASCII case ignored.
std::optional<size_t> find_column_index(const std::vector<std::string>& header, std::string_view name);
// The text upper-cased, or lower-cased when `lower` (full Unicode case mapping).
std::string apply_case(std::string_view text, bool lower);
// Different lengths or some pair of items that differ.
bool string_lists_differ(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Some case-sensitive occurrence of the word with no identifier character on either side.
bool contains_whole_identifier(std::string_view text, std::string_view word);
// " ' ( ) . < > [ ] ` { }: the characters trimmed off a name written in a request.
bool is_value_edge_punctuation(char c);

}  // namespace sivo::operator_::contracts
