// Every output file a request names: the requested files in write order, then the further file
// tokens of its text (a data file it says the app persists to, and a test file it did not ask for,
// left out). The kernel's file contract and the shortcut builds' one-file question read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "operator/text/request/read.h"

namespace sivo::operator_ {

// The path names a data file (json, csv, db, txt, ...) that the text says something is persisted
// to or in, within the 80 bytes before a mention of it.
bool is_persisted_data_file(std::string_view request, std::string_view path);

// The output list, once each: the requested files without library files in write order; then each
// file token of the text (outside pasted tracebacks) that is no persisted data file, "~/" expanded
// with `home` and without a leading "./"; test files the request did not ask for removed from the
// whole list. Empty when the run's read says the request changes no files.
std::vector<std::string> resolve_requested_output_path(std::string_view request, const RequestRead& read,
                                                       std::string_view home);

}  // namespace sivo::operator_
