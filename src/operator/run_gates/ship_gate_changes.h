// What a code run has changed, as the ship gate reads it between two refusals: a hash of the
// written files' contents (so an edit to a new file counts as a change too), the cumulative change
// text the model is shown (git's diff of each tracked file, and a new untracked file as a diff
// against empty), and the identifiers on the lines an edit added. Git runs in process; a file git
// cannot speak for contributes nothing to the text. Blocking: call from blocking work.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sivo::operator_::run_gates {

// A 64-bit hash over the files in ascending path order: each path and its bytes (a file that
// cannot be read counts by its path alone).
uint64_t change_hash(const std::vector<std::string>& written_files);

// The change of one file: `git diff -- file` in its folder for a tracked file (against `base`
// when one is given: a run that commits its steps has its changes in commits, not in the working
// tree); for a file its repository does not track yet, the whole file as added lines against
// empty; "" otherwise.
std::string file_change_diff(const std::string& file, const std::string& base = {});

// The files' changes in order, cut at 1800 bytes (at a character boundary) with
// "\n… (diff truncated)".
std::string cumulative_change_text(const std::vector<std::string>& written_files,
                                   const std::string& base = {});

// The identifiers (ASCII letters, digits and "_", not starting with a digit) on the lines the
// change of the file adds.
std::set<std::string> added_line_identifiers(const std::string& file, const std::string& base = {});

}  // namespace sivo::operator_::run_gates
