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
std::vector<std::string> requested_files(std::string_view request);

// The requested files without addresses and library names ("three.js", "react.js", "a://b/c.js").
std::vector<std::string> requested_files_excluding_libraries(std::string_view request);

}  // namespace sivo::operator_
