// The providers route family: the provider records, their test call and model lists, and the
// fallback map.
#pragma once

#include "api/providers/providers_deps.h"
#include "server/route_table.h"

namespace sivo::api::providers {

server::RouteTable routes(ProvidersDeps deps);

}  // namespace sivo::api::providers
