// Line-based hints over one text file in the compiler style ("path:line: message"): trailing
// white space, lines over 200 bytes, TODO/FIXME/HACK markers, console.log in JavaScript and
// TypeScript, print() in Python; and the first lines of a CSV file as an HTML table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::files {

// `shown` is the path as the request named it; `extension` without its dot, as written.
std::vector<std::string> quick_lint(std::string_view text, std::string_view shown,
                                    std::string_view extension);

struct SheetTable {
  std::string html;
  uint64_t rows = 0;
};

// The first `max_rows` lines, split at every comma, the first line as the header row.
SheetTable csv_table(std::string_view text, uint64_t max_rows);

// The preview's answer to a spreadsheet converter that failed: its error output's first 200
// characters (never a cut inside one) after "Python conversion failed: ".
std::string conversion_failure_detail(std::string_view error_output);

}  // namespace sivo::files
