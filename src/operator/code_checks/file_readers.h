// Small exact readers of file lists and request words: the module under test among a project's
// Python files, runner and test files, count words, whether a path stays inside a folder, the PNG
// textures of a folder, the entries of a folder, a file's lower-case name, a label safe for a
// prompt, and a colour in hash form. No state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace sivo::operator_::code_checks {

// The lower-cased last component of a "/"-separated path.
std::string file_name_lowered(std::string_view path);
// The first ".py" file that is not a test (test_*.py, *_test.py), its name without ".py".
std::optional<std::string> first_python_module_name(const std::vector<std::string>& paths);
// Runners, entry points and tests: names starting run, main, app, __main__ or test, or *_test.py.
bool is_python_runner_or_test(std::string_view path);
// A decimal number, or the exact words "two" to "twelve".
std::optional<uint64_t> parse_count_word(std::string_view token);
// True when `candidate` lies inside `folder`, links resolved; a ".." component never does.
bool path_is_within(const std::filesystem::path& candidate, const std::filesystem::path& folder);
// The next PNG among `entries` from `index` on (which moves past it): its name and its path
// relative to `base` with "/" separators; `counter` counts the textures handed out.
std::optional<std::pair<std::string, std::string>> next_png_texture(
    const std::vector<std::filesystem::path>& entries, size_t& index, const std::filesystem::path& base,
    uint64_t& counter);
// Line breaks, quotes, angle brackets, backslashes, backticks and braces removed, trimmed, cut to
// `max_chars`; the fallback when nothing is left.
std::string sanitize_prompt_label(std::string_view text, size_t max_chars, std::string_view fallback);
// "#" and six hexadecimal digits as given (trimmed), else the fallback.
std::string hex_color_or_default(std::string_view text, std::string_view fallback);
// Calls `visit(entry, status)` with the link status of each entry of the folder that can be read;
// nothing when the folder cannot be listed.
template <class Visit>
void for_each_folder_entry(const std::filesystem::path& folder, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (!entry_ec) visit(entry, status);
  }
}
// Appends `path` when it exists and is not listed yet.
void note_existing_path(const std::filesystem::path& path, std::vector<std::filesystem::path>& paths);

}  // namespace sivo::operator_::code_checks
