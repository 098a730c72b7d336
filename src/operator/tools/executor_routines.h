// Small decisions the tool executor and its neighbours share, each made in one place: which path
// a tool's path argument names, which tools are the Blender tools, whether patch lines fit a file
// loosely, and which of two optional argument texts is picked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The path a tool argument names: the base (`base`, else the current folder, else ".") when the
// trimmed argument is missing, empty or "."; an absolute argument unchanged; otherwise the base
// joined with it.
std::filesystem::path resolve_tool_path_arg(const std::optional<std::filesystem::path>& base,
                                            const std::optional<std::string>& arg);

// True for "blender_setup" and "blender_run".
bool is_blender_tool(std::string_view name);

// True when every patch line equals the file line at the same offset from `start`, both trimmed
// at both ends; false when the patch would run past the end of the file.
bool lines_match_trimmed(const std::vector<std::string_view>& file_lines, size_t start,
                         const std::vector<std::string_view>& patch_lines);

// The first text trimmed when it is not empty, else the second trimmed (possibly empty).
std::string first_nonempty_text(const std::optional<std::string>& first,
                                const std::optional<std::string>& second);

}  // namespace sivo::operator_
