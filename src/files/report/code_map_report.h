// The "/understand" report of a project folder: the code map scan drawn as one self-contained
// interactive HTML page (the graph embedded as JSON that cannot end its script element, every
// graph text HTML-escaped by the page before it is shown) and a Markdown reading guide with the
// counts, main layers and hotspots, wrapped as one artifact bundle. No source file is changed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::files {

// The page for a graph.
std::string code_map_page(const nlohmann::json& graph);
// The reading guide for a graph.
std::string code_map_guide(const nlohmann::json& graph);
// The "```artifact-bundle" block of a folder inside `roots`; the scan's refusal otherwise.
Result<std::string> build_code_map_report(const std::filesystem::path& folder,
                                          const std::vector<std::filesystem::path>& roots);

}  // namespace sivo::files
