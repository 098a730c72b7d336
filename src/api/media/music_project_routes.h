// The music-video project routes: a project's report (its job and document, audited and, when its
// production died, resumed), its revision, and the files of its folder for the web view. The
// performer's photographs (the `sources` section) are served only to the owning account's token.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable music_project_routes();

}  // namespace sivo::api::media_routes
