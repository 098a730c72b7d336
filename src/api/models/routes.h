// The models route family: the installed models, the active model and the model switch.
#pragma once

#include "api/models/models_deps.h"
#include "server/route_table.h"

namespace sivo::api::models {

server::RouteTable routes(ModelsDeps deps);

}  // namespace sivo::api::models
