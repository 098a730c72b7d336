// The files a request asks the operator to produce, read from its text: a file it names, a list of
// files, and the files of absolute paths it gives. Pure text analysis.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The requested files in request order: the named file (a quoted name, or the word after "named",
// "called", "file", "script", "create", "write", "generate", "make", "author", "edit", "update";
// else the first word that is a known file name and no library such as three.js), then the bare
// file names of a list ("app.js, style.css and index.html"), then absolute paths with a file name.
// With a path in the request, the reading is anchored: a file it gives to create (with the names
// beside it that share its kind), the files it names in a folder it gives, the folder's index page
// for a page, the fixed files of a known app shape, and the files of a numbered range; sorted, once.
// `home` is what "~/" names (empty: left as written).
std::vector<std::string> requested_files(std::string_view request, std::string_view home = {});

// The write order of an output file: 0 configuration (package.json, .toml, .cfg, .ini), 1 code
// modules, 2 code entry points (server., main., app.), 3 anything else, 4 pages (.html, .htm).
int output_file_order_key(std::string_view path);
// False for a library file (".min.js", ".min.css", three.js, react.js, bootstrap.css, ...).
bool is_not_library_file(std::string_view path);
// False for a text with a double quote, "<", ">" or "://".
bool is_plain_file_name(std::string_view text);
// The requested files without library files and non-file texts, stably in write order.
std::vector<std::string> requested_files_excluding_libraries(std::string_view request,
                                                             std::string_view home = {});

}  // namespace sivo::operator_
