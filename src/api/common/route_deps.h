// Handing a route family's dependencies to its handlers: a family's handler takes the request and
// the family's own dependencies record, and the router's handler (which is also handed the whole
// state) calls it with the record the family was registered with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "http/message.h"
#include "server/router.h"

namespace sivo::api::common {

template <class Deps>
using DepsHandler = boost::asio::awaitable<http::Response> (*)(http::Request&, const Deps&);

// The router's handler holds the record, and a router never changes or drops a handler once built;
// whoever runs a request holds the router (a connection holds it through its own handler) until
// the answer is in. So the family's handler is handed its record as it is, and its coroutine is the
// router's awaitable: no frame of a wrapping coroutine per request.
template <class Deps>
server::RouteHandler with_deps(std::shared_ptr<const Deps> deps, DepsHandler<Deps> handler) {
  return [deps = std::move(deps), handler](http::Request& request, server::AppState&) {
    return handler(request, *deps);
  };
}

}  // namespace sivo::api::common
