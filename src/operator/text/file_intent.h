// What a request wants done with a file it names: written to, never created, only run, or a test
// file nobody asked for. Each reads only the request text and the file text it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// Every path-like word of the text (beginning with "/" or "~/", or a drive path), trimmed of
// punctuation and quotes, in order and once each; no web address, no route of the local API.
std::vector<std::string> extract_path_mentions_trimmed(std::string_view text);

// The paths the request asks to write to, home-expanded, in order and once each: a mention with a
// writing verb in its clause or the 72 bytes before it, and a placing word ("into", "to", "at",
// "onto", "in") or a file phrase ("create the file", ...) before it; only a path to a file.
std::vector<std::string> requested_write_paths(std::string_view request, std::string_view home = {});

// Every mention of the file's name falls in a clause that forbids it ("do not create", "without
// writing", "exclude", ...); false for a name the request never mentions.
bool file_creation_forbidden(std::string_view request, std::string_view file);

// The file is a script the request only runs (run_tests.sh, "./check.sh", "verify with x.py"), not
// one it asks to create.
bool is_run_only_script(std::string_view request, std::string_view file);

// A test file the request did not ask for: a script it only runs, or a test file by its name
// (test_*, *_test.py, conftest.py, ...) in a request that asks to create nothing.
bool is_unrequested_test_file(std::string_view request, std::string_view file);

}  // namespace sivo::operator_
