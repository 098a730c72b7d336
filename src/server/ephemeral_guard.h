// The in-memory-database guard: while the database runs in memory (the file could not be opened),
// nothing written survives a restart, so requests that could write are refused with a 503 that
// names the reason and the repair route. Reads pass so the UI can show the state and offer the
// repair; the repair routes pass too (see route_policy.h).
#pragma once

#include <functional>
#include <optional>

#include "http/message.h"
#include "server/database_status.h"
#include "server/router.h"

namespace sivo::server {

// Gives a copy of the current database status on every call.
using DatabaseStatusReader = std::function<std::optional<DatabaseEphemeralState>()>;

// The refusal: 503 {"error": "database_ephemeral", "ok": false, "path", "reason", "repair",
// "state": "database_ephemeral"}.
http::Response database_ephemeral_response(const DatabaseEphemeralState& state);

// The refusal while the database runs in memory, for a request that could write; nothing for a
// request that passes.
std::optional<http::Response> database_ephemeral_refusal(const DatabaseStatusReader& read_status,
                                                         const RouteLookup& route,
                                                         const http::Request& request);

}  // namespace sivo::server
