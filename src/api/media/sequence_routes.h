// The routes that join clips into one video: the sequence route renders clips the node already
// holds (with optional audio) into one MP4; the client waits for the whole render.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable sequence_routes();

}  // namespace sivo::api::media_routes
