// The "agenda" route family: the account's agent to-do list and its calendar view.
#pragma once

#include "server/route_table.h"

namespace sivo::api::agenda {

server::RouteTable routes();

}  // namespace sivo::api::agenda
