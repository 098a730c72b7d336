// The window's pages come from the page-file table of the web UI (api/pages/page_table.h), the
// same compiled-in files the server's own pages come from; here: the headers the app origin
// serves them with.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pages/page_table.h"

namespace sivo::app::desktop {

using api::pages::decompress_page_file;
using api::pages::PageFile;
using api::pages::PageFileTable;
using api::pages::packed_page_files;

// The content security policy of the app's own HTML pages: scripts only from the app origin (no
// inline scripts, no http or https hosts), connections to the app origin, the local server on
// 127.0.0.1 or localhost (http and ws, any port), and https and wss hosts.
std::string_view app_content_security_policy();

// The response headers of one page file: its content type, the two cross-origin headers, and for
// HTML the content security policy. Ordered by name.
std::map<std::string, std::string> page_file_headers(std::string_view key);

}  // namespace sivo::app::desktop
