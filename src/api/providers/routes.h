// The providers route family: the provider records, their test call and model lists, and the
// fallback map.
#pragma once

#include "server/route_table.h"

namespace sivo::api::providers {

server::RouteTable routes();

}  // namespace sivo::api::providers
