// The static-file fallback: answers requests whose path matches no route from the web UI folder.
//
// GET and HEAD only (anything else: 405, `Allow` "GET,HEAD"). A folder path ending in "/" is
// answered with its "index.html"; without the "/" it is redirected (307) to the path with "/".
// The file is streamed from disk, its content type comes from its extension, and conditional
// requests (304/412) and one byte range (206/416) are honoured. A missing file, or a path that
// would leave the folder (a ".." segment, a symlink pointing outside), is a 404 with no body.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace sivo::server {

// Read size the transport uses when it streams a file body.
inline constexpr size_t kStaticFileReadSize = 65'536;

// The file or folder under `root` that a percent-encoded URL path names, confined to `root`:
// the path is decoded, must be valid UTF-8, may not hold a ".." segment or a NUL byte, and its
// canonical form (symlinks resolved) must lie inside the canonical root. Nothing when any of
// that fails or the target does not exist.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root,
                                                   std::string_view url_path);

http::Response serve_static_file(const std::filesystem::path& root, const http::Request& request);

}  // namespace sivo::server
