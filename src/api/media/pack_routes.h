// The media packs of the node-graph image server: the listing (each pack's files on disk, what is
// left to download, readiness, and the engines the files make usable), the install that downloads
// a pack's missing files from the model hub into the server's model folders as a stream of progress
// lines, resuming partial files, and the cancel of the running install. Installs fill the disk:
// they are the owner's alone.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server/route_table.h"

namespace sivo::api::media_routes {

// The listing's answer for the image server folder `root`.
nlohmann::json media_pack_listing(const std::filesystem::path& root);

// Where an asset's bytes are written until the whole body is there: the destination with its
// last extension replaced by "download".
std::filesystem::path pack_partial_path(const std::filesystem::path& destination);

// The total length a "Content-Range" value names ("bytes */N" or "bytes a-b/N"); none for "*" or
// anything else.
std::optional<uint64_t> content_range_total(std::string_view value);

server::RouteTable pack_routes();

}  // namespace sivo::api::media_routes
