// The check of a run's requested exports after its execute phase: the files it changed (and the
// ones it left in the person's usual folders) with an extension the request asked to produce must
// exist and pass the format check of their extension, else the run is not done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/worktree_lifecycle.h"

namespace sivo::operator_::code_checks {

// One "<path>: <message>" per file of `files` with one of the extensions (bare, any ASCII case)
// whose format check fails, in the order of `files`.
std::vector<std::string> failed_artifact_validations(const std::vector<std::string>& files,
                                                     const std::vector<std::string>& extensions);

// With `extensions` not empty: adds to the changed files what the common user folders (under
// `home`, and the shared temporary folder `shared_tmp`) hold of those extensions written since `since`, then
// judges the changed files that have one: none at all, or every one failing its format check, makes the run
// an error with its issue and a summary that says the export could not be completed; some failing adds an
// issue only.
void check_requested_exports(const std::vector<std::string>& extensions,
                             std::filesystem::file_time_type since, std::string_view home,
                             std::string_view shared_tmp, PipelineState& st);

}  // namespace sivo::operator_::code_checks
