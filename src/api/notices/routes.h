// The "notices" route family: the in-app notification list and its dismissal, the notice a client
// sends to the desktop (`POST /system/notify`), and the proactive message channel's owner routes
// (a test message, the messages a page missed, how readily the assistant speaks first, reminders).
#pragma once

#include "server/route_table.h"

namespace sivo::api::notices {

server::RouteTable routes();

}  // namespace sivo::api::notices
