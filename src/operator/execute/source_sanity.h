// The objective check of an unverified change to a Python file: when the project's own tests could
// not run, the file before and after the change is compared for two faults a patch often brings
// in and that need no interpreter to find: a local name a function now reads before it assigns it,
// and a new long identifier one character away from one that was already there (a typo). Faults
// the file already had before the change are not reported.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sivo::operator_::execute {

// "function:name" entries of locals read before their first assignment in a function body.
std::set<std::string> read_before_assignment_set(std::string_view source);

// The findings for the file ("new local read-before-assignment regression(s): …" and "new likely
// identifier typo(s): …", joined with "; "); none for a file that is not ".py" or without findings.
std::optional<std::string> source_sanity_findings(std::string_view request, std::string_view path,
                                                  std::string_view baseline, std::string_view current);

}  // namespace sivo::operator_::execute
