// The computer-control route family: input, pointer, typing and key routes on the desktop, the
// screenshot and screen-frame routes, window inspection and the clipboard. Every row is the
// owner's (an owner app token or the local key): driving the machine is never granted by another
// account's token, a peer's token or the caller's address. Each action leaves one audit row that
// says what kind of action it was and where, never what was typed or copied.
#pragma once

#include "server/route_table.h"

namespace sivo::api::computer {

server::RouteTable routes();

}  // namespace sivo::api::computer
