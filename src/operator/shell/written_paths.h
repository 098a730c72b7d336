// Which files a shell command may have changed, read from its text alone (a simple word splitter
// and a few per-program rules), so the run can look at them again and report them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// Sorted in byte order, each once.
std::vector<std::string> shell_command_write_paths(std::string_view command);
// The absolute-looking targets of ">" and ">>" redirections ("->" and "=>" are not redirections).
std::vector<std::string> redirect_write_paths(std::string_view command);
// Every target of ">" and ">>" redirections, relative names included, as written (devices and
// descriptor numbers left out).
std::vector<std::string> redirect_targets(std::string_view command);
bool is_separator_word(std::string_view word);
bool is_path_like_word(std::string_view word);
bool is_real_write_path(std::string_view word);

}  // namespace sivo::operator_
