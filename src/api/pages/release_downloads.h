// The list of installable builds this machine offers (GET /api/releases/downloads): for each build
// of a fixed table whose file lies in the web UI folder, its download address on the release
// server (with a version query from its checksum), its SHA-256 checksum and its size. The
// `version.json` manifest may name other addresses; `CHECKSUMS.sha256` gives the checksums. The
// release server's base URL is a build constant and is never contacted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "http/message.h"

namespace sivo::api::pages {

struct PagesDeps;

// The release server's base URL (https, no trailing "/").
std::string_view release_site_base();

// The downloads answer for the files of `folder` (read anew each call): {changelog, checksum_url,
// files, site_base, version}.
nlohmann::json build_release_downloads(const std::filesystem::path& folder);

// GET /api/releases/downloads; an untrusted or missing UI folder lists no files.
boost::asio::awaitable<http::Response> serve_release_downloads(const PagesDeps& deps);

}  // namespace sivo::api::pages
