// The media routes of the file browser: GET /files/probe describes a picture or video (ffprobe),
// GET /files/thumbnail gives a video's first frame as a small JPEG (a picture as it is), GET
// /files/transcode a browser-playable MP4 copy. Files of this device and of mounted shares; the
// owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable media_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
