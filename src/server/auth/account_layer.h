// The account layer, second in the layer stack (just inside CORS): works out which account a
// request belongs to from its token, applies the per-client rate limit to requests that do not
// come directly from this machine, refuses unauthenticated requests where the route they reach (or,
// for a path no route serves, its static area) needs a credential, refuses (403) every account but
// the owner's on a route kept to the owner, and lets the rest of the request run with the account
// set in its context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/message.h"
#include "server/router.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::server::auth {

// The layer's refusal of the request, or nothing when it goes on: then its context holds the
// account it belongs to.
boost::asio::awaitable<std::optional<http::Response>> admit_request_account(AppState& state,
                                                                            const RouteLookup& route,
                                                                            http::Request& request);

// The layer's decision when it can be made on the calling thread, that is for a request that
// carries no credential (admit_request_account then answers the same, without a coroutine of its
// own); nothing for one that does, whose account is resolved on the blocking pool.
struct AccountAdmission {
  std::optional<http::Response> refusal;
};
std::optional<AccountAdmission> admit_request_account_at_once(AppState& state, const RouteLookup& route,
                                                              http::Request& request);

}  // namespace sivo::server::auth
