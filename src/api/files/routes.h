// The files route family: the undo routes over the operator's undo store, and the uploads folder
// served back.
#pragma once

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable routes(FilesDeps deps);

}  // namespace sivo::api::files
