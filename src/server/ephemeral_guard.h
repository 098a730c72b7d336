// The in-memory-database guard: while the database runs in memory (the file could not be opened),
// nothing written survives a restart, so requests that could write are refused with a 503 that
// names the reason and the repair route. Reads pass so the UI can show the state and offer the
// repair; the three repair paths pass too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "http/message.h"
#include "server/database_status.h"

namespace sivo::server {

// Gives a copy of the current database status on every call.
using DatabaseStatusReader = std::function<std::optional<DatabaseEphemeralState>()>;

// The refusal: 503 {"error": "database_ephemeral", "ok": false, "path", "reason", "repair",
// "state": "database_ephemeral"}.
http::Response database_ephemeral_response(const DatabaseEphemeralState& state);

// Whether the request passes while the database is in memory: OPTIONS, GET, HEAD, or one of the
// repair paths (exact, without the query).
bool passes_ephemeral_guard(std::string_view method, std::string_view path);

boost::asio::awaitable<http::Response> guard_ephemeral_database(const DatabaseStatusReader& read_status,
                                                                http::Request& request,
                                                                const http::Handler& next);

}  // namespace sivo::server
