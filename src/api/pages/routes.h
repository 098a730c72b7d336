// The page route family: the compiled-in pages with their overrides, the service worker and the
// page redirects, the release downloads, and the image, sprite and showcase files.
#pragma once

#include "api/pages/pages_deps.h"
#include "server/route_table.h"

namespace sivo::api::pages {

server::RouteTable routes(PagesDeps deps);

}  // namespace sivo::api::pages
