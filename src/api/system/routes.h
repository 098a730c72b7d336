// The "system" route family: what this machine is and runs (`GET /system`, `GET /system/processes`),
// running one program on it (`POST /system/execute`), the process-ending route, and the owner's
// device terminal (`POST /api/device/shell`), and the windows' app-control answers
// (`POST /api/app_control_result`).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::system {

struct SystemDeps {
  // How this device is reached from outside, as the owner sees it (the accounts family's status
  // of the domain settings); blocking work. None leaves the machine summary's `domain` empty.
  std::function<nlohmann::json(const http::Request&)> domain_status;
};

server::RouteTable routes(SystemDeps deps = {});

}  // namespace sivo::api::system
