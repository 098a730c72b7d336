// The chat route family: conversations, their messages and the conversation search.
#pragma once

#include "server/route_table.h"

namespace sivo::api::chat {

server::RouteTable routes();

}  // namespace sivo::api::chat
