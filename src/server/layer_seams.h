// The request layer of the stack that is not built yet, under its own name and
// with the arguments it will need, so the stack is wired once. It passes the
// request on unchanged and returns the inner answer unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace sivo::server {

struct AppState;

// Account resolution, rate limit and access gate: will set
// request.context.account_id.
boost::asio::awaitable<http::Response>
resolve_request_account(AppState &state, http::Request &request,
                        const http::Handler &next);

} // namespace sivo::server
