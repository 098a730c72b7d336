// The "system" route family: what this machine is and runs (`GET /system`, `GET /system/processes`),
// running one program on it (`POST /system/execute`), the process-ending route, and the owner's
// device terminal (`POST /api/device/shell`), and the windows' app-control answers
// (`POST /api/app_control_result`).
#pragma once

#include "server/route_table.h"

namespace sivo::api::system {

server::RouteTable routes();

}  // namespace sivo::api::system
