// Release downloads: the installers and the checksum list read from the web UI folder on every
// request and streamed with byte ranges, the version manifest, and the editor-extension package.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/message.h"

namespace sivo::api::pages {

struct PagesDeps;

// The program's version, named by the generated version manifest.
inline constexpr std::string_view kReleaseVersion = "1.3.6";

// One release file by name: 200 or 206 with the file streamed, 416 for a range it cannot serve,
// 404 "<name> not found" when the file is missing, not a regular file, or the UI folder is not
// one the program can trust.
boost::asio::awaitable<http::Response> serve_release_file(const http::Request& request, const PagesDeps& deps,
                                                          std::string_view file_name,
                                                          std::string_view content_type);

// GET /version.json: the UI folder's version.json when it is valid UTF-8, else a generated one.
boost::asio::awaitable<http::Response> serve_version_manifest(const PagesDeps& deps);

// GET /sivora.vsix: the most recently modified .vsix of the editor-extension folder.
boost::asio::awaitable<http::Response> serve_editor_extension(const PagesDeps& deps);

}  // namespace sivo::api::pages
