// The code map of a project folder: files, folders and named symbols as nodes, containment,
// definition and import links as edges, per-file risk notes and the files most worth a look, as
// one JSON document. Only folders inside the given workspace roots are scanned, sensitive paths
// are left out, nothing is run and nothing changed; a credential-looking finding names where it
// is (its file and line), never the text. Blocking: call from blocking work.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace sivo::operator_::code_checks {

// The graph document, or the sentence that says why the folder was not scanned. A file path
// scans the folder that holds it.
std::variant<nlohmann::json, std::string> scan_project_code_map(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// "- `path` — N lines, M symbols" for each hotspot that has a path.
std::vector<std::string> hotspot_report_lines(const nlohmann::json& hotspots);

}  // namespace sivo::operator_::code_checks
