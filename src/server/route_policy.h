// What the layers decide from the route a request reaches: whether it needs a credential, whether
// its fast, successful answer is logged, whether it passes while the database runs in memory.
// A route decides by its row. A path no route serves (the web UI's files, answered by the static
// fallback, and the paths of route families this build does not have) is decided by the rules of
// the static areas kept here.
#pragma once

#include <string_view>

#include "server/router.h"

namespace sivo::server {

// Whether the request may go on without a valid credential.
bool admits_without_credential(std::string_view method, std::string_view path, const RouteLookup& route);

// Whether a fast (under 1000 ms), successful (under 400) answer gets an access-log line: paths
// under "/api/" and "/chat/" other than the UI's polling routes.
bool logs_fast_success(std::string_view path);

// Whether the request passes while the database runs in memory: OPTIONS, GET, HEAD, or a repair
// route (exact path, without the query).
bool passes_while_database_ephemeral(std::string_view method, std::string_view path,
                                     const RouteLookup& route);

}  // namespace sivo::server
