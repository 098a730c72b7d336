// GET /ws/office: the office view's status socket. Once the upgrade is done the node pushes, at
// once and then every SIVO_OFFICE_PUSH_MS (15 s by default), the account's running agents and
// the operator's current job; from the client it reads nothing but the end of the connection and
// an oversized message, which is answered once with an error before the session ends.
//
// One message, keys in ascending order:
//   {"live_agents":[{"id","name","role","status"}...],
//    "operator":{"status","task","task_id"} or null,
//    "type":"office_ready"}
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/route_table.h"

namespace sivo::api::agents_routes {

// The operator job as the office message shows it.
struct OfficeOperatorJob {
  std::string status;
  std::string task;
  std::string task_id;
};

// The office message of the running agents' entries and the operator job.
nlohmann::json office_message(const std::vector<nlohmann::json>& live_agents,
                              const std::optional<OfficeOperatorJob>& job);

// The socket's row: any account's valid token or the owner's local key, enforced by the router.
server::RouteTable office_socket_routes();

}  // namespace sivo::api::agents_routes
