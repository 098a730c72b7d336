// Small pure scans that pick keys, links and lines out of texts and JSON lists for several route
// families and background tasks: a command argument's quotes and spaces, the asset keys a project
// manifest declares, wiki links of found pages, names to compare without case, and the progress lines of a mission's recent
// events. None touches the disk or the database.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::files {

// The double quote, the single quote and every Unicode white-space character.
bool is_quote_or_space(char32_t c);
// `text` without the characters is_quote_or_space takes, at both ends.
std::string_view trim_quotes_and_spaces(std::string_view text);

// For each element with a text "path": that path with "\" as "/" and no leading "/".
std::vector<std::string> declared_asset_keys(const nlohmann::json& assets);

// For each element with a text "title": "[[title]]".
std::vector<std::string> wiki_links_from_titles(const nlohmann::json& pages);

// For each element with a text "name": that name lower-cased (full Unicode case mapping), so
// names can be compared without regard to case.
std::vector<std::string> lowercase_names(const nlohmann::json& items);

}  // namespace sivo::files
