// The "device" route family: what the on-device agent of a window asks the node: which of its
// abilities a message wants, the next step of a phone automation, the closing sentence of an
// ability that ran, and the phone's interaction policy.
#pragma once

#include "server/route_table.h"

namespace sivo::api::device {

server::RouteTable routes();

}  // namespace sivo::api::device
