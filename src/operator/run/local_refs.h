// The local files a page links to that were never made: what a page needs beside it to work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The page's local references (href, xlink:href and src values that are not web, data, mail,
// phone, script or in-page links) to .css, .js, .mjs, .html or .htm files that do not exist beside
// it, each once, in order.
std::vector<std::string> missing_local_refs(std::string_view page_text, const std::filesystem::path& folder);

}  // namespace sivo::operator_
