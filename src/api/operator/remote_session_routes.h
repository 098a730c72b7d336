// The remote session: a client hands the operator one task by plain HTTP (POST /api/sessions)
// and follows it (GET /api/sessions, GET /api/sessions/{id}). The node keeps one remote session
// at a time, a named operator session of its own key, so it runs, closes, records its job and is
// cancelled as every named session is; a new one is refused while it still runs. Each account
// sees only the remote session it started.
#pragma once

#include <string>
#include <string_view>

#include "server/route_table.h"

namespace sivo::api::operator_routes {

// The named-session key the remote session runs under.
inline constexpr std::string_view kRemoteSessionKey = "remote-session";

// The refusal's words for a start while `task` still runs: the task shown on one line, cut to
// 120 characters ("the current Operator run" when it is empty).
std::string remote_session_busy_message(std::string_view task);

server::RouteTable remote_session_routes();

}  // namespace sivo::api::operator_routes
