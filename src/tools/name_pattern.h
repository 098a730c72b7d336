// File name patterns for the file-finding tools (**/*.test.ts, *.{yml,yaml}, src/**/*.rs): brace
// alternatives, "**" across folders, "*", "?" and bracket classes within one name, ASCII
// case-insensitive; a pattern without "/" matches a file name at any depth unless anchored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::tools {

// At most this many patterns come out of one pattern's braces.
inline constexpr size_t kMaxExpandedPatterns = 64;

using PatternSegments = std::vector<std::string>;
using CompiledNamePattern = std::vector<PatternSegments>;

CompiledNamePattern compile_name_pattern(std::string_view pattern, bool anchored);
bool pattern_set_matches(const CompiledNamePattern& set, std::string_view relative_path);
std::vector<std::string> expand_braces(std::string_view pattern);
bool segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);
bool segment_matches(std::string_view pattern, std::string_view name);

}  // namespace sivo::tools
