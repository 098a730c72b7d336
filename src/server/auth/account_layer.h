// The account layer, second in the layer stack (just inside CORS): works out which account a
// request belongs to from its token, applies the per-client rate limit to requests that do not
// come directly from this machine, refuses unauthenticated requests outside the public paths, and
// runs the rest of the request with the account set in its context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/message.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::server::auth {

// The access gate for a request that carries no valid credential: true when it may go on.
bool unauthenticated_request_allowed(std::string_view method, std::string_view path);

boost::asio::awaitable<http::Response> resolve_request_account(AppState& state, http::Request& request,
                                                               const http::Handler& next);

}  // namespace sivo::server::auth
