// The operator's search tools: search_content (lines, files or counts matching a pattern) and glob
// (files by name pattern, newest first). They read and clamp their options from the call and run
// the searches of code_search; paths are confined like every file tool's.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/time.h"
#include "operator/code_search/code_search.h"
#include "operator/tools/file_tool_paths.h"

namespace sivo::operator_ {

bool is_search_tool(std::string_view name);

// The search options a search_content call asks for (its path not yet resolved).
ContentSearchRequest content_search_request(const nlohmann::json& args);

// The glob walk's time budget is read on `clock` (the node's).
std::string run_search_tool(std::string_view name, const nlohmann::json& args, const FileToolScope& scope,
                            const Clock& clock, const Env& env = ProcessEnv::instance());

// The glob tool's answer for a result.
std::string render_find_files_result(const FindFilesResult& result, std::string_view pattern,
                                     std::string_view base);

}  // namespace sivo::operator_
