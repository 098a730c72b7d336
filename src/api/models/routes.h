// The models, providers and lanes route family.
#pragma once

#include "server/router.h"

namespace sivo::api::models {

void register_routes(server::Router& router);

}  // namespace sivo::api::models
