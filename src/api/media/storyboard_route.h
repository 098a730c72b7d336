// The storyboard route: a list of shots (or a prompt and a length it plans itself) rendered one
// after the other, each later shot opening on the last frame of the clip before it, and the clips
// joined into one sequence; the client waits for the whole storyboard.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable storyboard_routes();

}  // namespace sivo::api::media_routes
