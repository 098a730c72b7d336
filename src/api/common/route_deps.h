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

// The call keeps the record alive for the whole run of the handler's coroutine, whatever becomes of
// the router's copy of the handler meanwhile.
template <class Deps>
boost::asio::awaitable<http::Response> call_with_deps(std::shared_ptr<const Deps> deps,
                                                      DepsHandler<Deps> handler, http::Request& request) {
  co_return co_await handler(request, *deps);
}

template <class Deps>
server::RouteHandler with_deps(std::shared_ptr<const Deps> deps, DepsHandler<Deps> handler) {
  return [deps = std::move(deps), handler](http::Request& request, server::AppState&) {
    return call_with_deps(deps, handler, request);
  };
}

}  // namespace sivo::api::common
