// The adaptive locator routes: a summary of the store, learning from an element that was found,
// counting a way of finding one that failed, and repair (the candidate now on a surface that best
// matches what was learned). The owner's, like every route of the family.
#pragma once

#include "server/route_table.h"

namespace sivo::api::computer {

server::RouteTable locator_routes();

}  // namespace sivo::api::computer
