// The page route family: the compiled-in pages with their overrides, the service worker and the
// page redirects, the release downloads, and the image, sprite and showcase files.
#pragma once

#include "api/pages/pages_deps.h"
#include "server/route_table.h"

namespace sivo::api::pages {

server::RouteTable routes(PagesDeps deps);
// The answer to paths no route serves: the web UI's files (see serve_ui_file).
server::RouteHandler ui_fallback(PagesDeps deps);

}  // namespace sivo::api::pages
