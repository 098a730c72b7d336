// Work on pictures that already lie in the media folders: the upscale into a new PNG of the
// outputs folder.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable image_tool_routes();

}  // namespace sivo::api::media_routes
