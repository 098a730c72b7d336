// Two small text tests for web search hits: links that are no readable source page (a search
// engine's result page, or a direct link to a data, archive, model, executable, style, script or
// font file), and text that names a discussion forum or social network.
#pragma once

#include <string_view>

namespace sivo::server {

// True for a search engine's result page or a link to a file that is no page to read.
bool is_search_page_or_file_link(std::string_view link);

// True when the text names a forum or social network anywhere (plain substring test).
bool mentions_forum_or_social_site(std::string_view text);

}  // namespace sivo::server
