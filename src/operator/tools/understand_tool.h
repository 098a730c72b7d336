// understand_codebase: a compact map of a local project before deep edits (its layers, hotspots
// and the files to read first) from the code map scan of the folder, followed by the code files
// the scan did not cover. Only folders of the run's workspace are scanned. Blocking.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/env.h"
#include "operator/code_search/repo_map.h"
#include "operator/tools/file_tool_paths.h"

namespace sivo::operator_ {

// `index` (optional) lists the project's code files for the note of what the scan did not read.
std::string run_understand_codebase(const nlohmann::json& args, const FileToolScope& scope, const Env& env,
                                    RepositoryIndexCache* index);

}  // namespace sivo::operator_
