// Text scanners of a small Node web application's sources, run without executing them: comments
// and strings blanked with line breaks kept, local require calls and their bindings, the
// variables that hold the HTTP server or the application, listen calls on the port variable,
// standalone calls outside dead code, and the server entry among a bundle's files. Beside them a
// few small readers of request and plan texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::code_checks {

struct RequireSite {
  std::optional<std::string> binding;  // the variable the result is assigned to
  size_t start = 0;                    // byte offset of "require"
  size_t end = 0;                      // after the closing ")"
};

std::string blank_js_comments(std::string_view source);
std::string blank_js_comments_and_strings(std::string_view source);
std::optional<RequireSite> find_local_require(std::string_view source, std::string_view module);
std::string normalize_module_spec(std::string_view module);
std::vector<std::string> http_server_bindings(const std::vector<std::string>& statements);
std::vector<std::string> factory_bindings(const std::vector<std::string>& statements,
                                          const std::vector<std::string>& factories);
bool contains_standalone_call(std::string_view source, std::string_view callee, std::string_view first,
                              std::string_view second);
std::optional<std::string> find_entry_file(const std::vector<std::string>& paths);
// 0 for package.json, 2 for the server entry names, 1 for every other file.
int entry_file_rank(std::string_view path);
bool entry_file_order(std::string_view a, std::string_view b);
std::optional<std::string> extract_value_after_keyword(std::string_view text,
                                                       const std::vector<std::string>& keywords,
                                                       bool quoted_only);

}  // namespace sivo::operator_::code_checks
