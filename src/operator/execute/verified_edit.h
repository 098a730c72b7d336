// The phase's own look at a requested edit: a request to edit, fix or add something in named code
// whose run already changed a file that holds the named symbols and the request's percentages is
// answered without another model turn. Pure readings; the phase decides when to look and routes
// the finish through its completion gate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

// The request asks for an edit: its lower-cased text holds "edit", "modify", "change", "update",
// "fix", "add" or "replace".
bool asks_for_edit(std::string_view request);

// The names the request gives (the named-symbol reading), and the identifier after each
// "defining ", "defined in ", "function " and "method " (at least 3 characters, one a letter);
// sorted, once.
std::vector<std::string> requested_edit_symbols(std::string_view request);

// For each word that is a decimal number followed by "%" (brackets and ",.:;" trimmed from both
// ends): that text and its factor with two decimals ("15%" gives "15%" and "1.15"); sorted, once.
std::vector<std::string> requested_percent_literals(std::string_view request);

// The first file of `touched` (in list order; a relative path is read under `root`) that can be
// read and holds one of the request's symbols and one of its literals, each where the request has
// any. None when the request asks for no edit or nothing was touched.
std::optional<std::string> file_with_requested_edit(std::string_view request,
                                                    const std::vector<std::string>& touched,
                                                    const std::filesystem::path& root);

}  // namespace sivo::operator_::execute
