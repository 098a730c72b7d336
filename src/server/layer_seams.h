// The request layers of the stack that are not built yet, each under its own name and with the
// arguments it will need, so the stack is wired once. Each passes the request on unchanged and
// returns the inner answer unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "http/message.h"

namespace sivo::server {

struct AppState;

// CORS: will answer OPTIONS itself and add the allowed-origin and vary headers; the bound port
// gives the server's own origins.
boost::asio::awaitable<http::Response> cors_layer(uint16_t port, http::Request& request,
                                                  const http::Handler& next);

// Account resolution, rate limit and access gate: will set request.context.account_id.
boost::asio::awaitable<http::Response> resolve_request_account(AppState& state, http::Request& request,
                                                               const http::Handler& next);

// While the database runs in memory, will refuse requests that could write.
boost::asio::awaitable<http::Response> guard_ephemeral_database(http::Request& request,
                                                                const http::Handler& next);

// Request id, route statistics and access log.
boost::asio::awaitable<http::Response> request_middleware(http::Request& request, const http::Handler& next);

// Security headers, content security policy and the no-cache rule for UI code.
boost::asio::awaitable<http::Response> apply_security_headers(http::Request& request,
                                                              const http::Handler& next);

}  // namespace sivo::server
