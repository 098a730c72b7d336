#include "operator/contracts/test_step_checks.h"

#include <array>
#include <system_error>

#include "core/text.h"
#include "operator/contracts/name_lookups.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kNoTestPhrases = {
    "do not write a test", "don't write a test", "without a test", "without writing a test", "no test file",
    "skip the test"};
constexpr std::array<std::string_view, 8> kRunPhrases = {"run the test", "run the tests", "run it",
                                                         "run them",     "run that test", "run your test",
                                                         "runs it",      "running it"};
constexpr std::array<std::string_view, 5> kAuthoringVerbs = {"write", "create", "add", "make", "author"};
constexpr std::array<std::string_view, 9> kTestPhrases = {"test file", "a test",     "tests it",
                                                          "test for",  "unit test",  "test that",
                                                          "test case", "tests that", "test suite"};
constexpr std::array<std::string_view, 8> kNeverCalled = {"def", "class", "print", "return",
                                                          "range", "len", "str", "int"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// The word occurs with no identifier character directly before or after it.
bool holds_whole_word(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before_ok = at == 0 || !is_identifier_char(text[at - 1]);
    const size_t end = at + word.size();
    const bool after_ok = end >= text.size() || !is_identifier_char(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// The line split at every ',' with each cell trimmed.
std::vector<std::string> csv_cells(std::string_view line) {
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    const std::string_view cell = line.substr(start, comma == std::string_view::npos ? line.npos : comma - start);
    cells.emplace_back(text::trim(cell));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return cells;
}

}  // namespace

bool asks_to_write_test(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  bool verb = false;
  for (std::string_view v : kAuthoringVerbs) verb = verb || holds_whole_word(lower, v);
  return verb && holds_any(lower, kTestPhrases);
}

bool asks_to_write_and_run_test(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (holds_any(lower, kNoTestPhrases) || !asks_to_write_test(request)) return false;
  return holds_any(lower, kRunPhrases);
}

std::optional<std::string> first_called_name(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '(') continue;
    size_t start = i;
    while (start > 0 && is_identifier_char(text[start - 1])) --start;
    if (start == i || !(is_ascii_letter(text[start]) || text[start] == '_')) continue;
    const std::string_view name = text.substr(start, i - start);
    bool excluded = false;
    for (std::string_view never : kNeverCalled) excluded = excluded || name == never;
    if (!excluded) return std::string(name);
  }
  return std::nullopt;
}

bool defines_python_function(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view line : text::split_lines(text)) {
    std::string_view rest = text::trim(line);
    if (rest.starts_with("async def ")) {
      rest.remove_prefix(10);
    } else if (rest.starts_with("def ")) {
      rest.remove_prefix(4);
    } else {
      continue;
    }
    rest = text::trim(rest);
    if (!rest.starts_with(name)) continue;
    rest = text::trim(rest.substr(name.size()));
    if (rest.starts_with('(')) return true;
  }
  return false;
}

std::vector<fs::path> python_files_below(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->path().string().ends_with(".py") && it->is_regular_file(kind)) found.push_back(it->path());
  }
  return found;
}

std::optional<CsvTable> parse_csv_table(std::string_view text) {
  std::optional<CsvTable> table;
  for (std::string_view line : text::split_lines(text)) {
    if (text::trim(line).empty()) continue;
    std::vector<std::string> cells = csv_cells(line);
    if (!table) {
      table.emplace();
      table->header = std::move(cells);
    } else {
      table->rows.push_back(std::move(cells));
    }
  }
  return table;
}

std::optional<size_t> find_column_index(const std::vector<std::string>& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (text::ascii_iequals(header[i], name)) return i;
  return std::nullopt;
}

std::string apply_case(std::string_view text, bool lower) {
  return lower ? text::to_lower(text) : text::to_upper(text);
}

bool string_lists_differ(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a != b; }

bool contains_whole_identifier(std::string_view text, std::string_view word) {
  return !word.empty() && holds_whole_word(text, word);
}

bool is_value_edge_punctuation(char c) {
  return std::string_view("\"'().<>[]`{}").find(c) != std::string_view::npos;
}

}  // namespace sivo::operator_::contracts
