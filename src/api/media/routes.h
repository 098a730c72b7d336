// The media route family: image generation answered with its finished, verified file and job;
// the media outputs folder served by name and listed newest first; a media job's record, checked
// against its published file on every poll.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable routes();

}  // namespace sivo::api::media_routes
