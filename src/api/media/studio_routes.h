// The media studio's ffmpeg routes: the audio of a timeline mixed into one file (laid under a
// video when one is named), and one audio effect run over a file.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable studio_routes();

}  // namespace sivo::api::media_routes
