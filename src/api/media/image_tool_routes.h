// Work on pictures of the media folders: the Image Studio's save and edits, and the upscale, each
// into a new PNG of the outputs folder.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable image_tool_routes();

}  // namespace sivo::api::media_routes
