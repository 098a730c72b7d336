// The models route family: the installed models, the active model and the model switch.
#pragma once

#include "server/route_table.h"

namespace sivo::api::models {

server::RouteTable routes();

}  // namespace sivo::api::models
