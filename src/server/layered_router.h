// The layered router: the finished router wrapped in the fixed stack of request layers, with the
// application state attached. One shared, immutable instance serves every connection of every
// listener.
//
// From the outside in: CORS, account resolution, in-memory-database guard, request middleware,
// security headers, response compression, then the router and its handler. A layer that answers
// by itself ends the request there; the layers inside never see it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/message.h"
#include "server/router.h"

namespace sivo::server {

class LayeredRouter {
 public:
  LayeredRouter(Router router, std::shared_ptr<AppState> state, uint16_t port);
  LayeredRouter(const LayeredRouter&) = delete;
  LayeredRouter& operator=(const LayeredRouter&) = delete;

  boost::asio::awaitable<http::Response> handle(http::Request& request) const;
  // The route-level body limit of a request, when its handler carries one.
  std::optional<uint64_t> body_limit(std::string_view method, std::string_view path) const;
  AppState& state() const { return *state_; }

 private:
  Router router_;
  std::shared_ptr<AppState> state_;
  http::Handler chain_;  // the outermost layer; owns the inner ones
};

std::shared_ptr<const LayeredRouter> build_layered_router(Router router, std::shared_ptr<AppState> state,
                                                          uint16_t port);

// The innermost layer: compresses the answer as the request's accept-encoding allows.
boost::asio::awaitable<http::Response> compress_response_layer(http::Request& request,
                                                               const http::Handler& next);

}  // namespace sivo::server
