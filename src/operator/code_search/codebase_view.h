// The compact view of a code graph that understand_codebase gives the model: which files to read
// first (a score from size, symbols and risks, each entry cut to what the model needs) and a
// plain note naming the code files the graph did not cover, largest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "operator/code_search/repo_map.h"

namespace sivo::operator_ {

// lines + 20 x symbol_count + 80 x risks (missing or non-numeric parts count 0).
uint64_t file_read_priority(const nlohmann::json& entry);

// "path", "layer", "lines", "symbol_count" (null when missing), "risks" ([] when missing), the
// first 8 "imports" and the "score".
nlohmann::json compact_file_entry(const nlohmann::json& entry);

// "\n\n[what this scan did not read]..." naming the indexed code files of `root` outside
// `covered` (relative paths with "/"), the 12 largest listed; empty when every one is covered.
std::string unread_code_files_note(RepositoryIndexCache& cache, std::string_view root,
                                   const std::set<std::string>& covered);

}  // namespace sivo::operator_
