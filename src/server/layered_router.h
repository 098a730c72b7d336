// The layered router: the finished router wrapped in the fixed stack of request layers, with the
// application state attached. One shared, immutable instance serves every connection of every
// listener.
//
// From the outside in: the Host and Origin checks, CORS, account resolution, in-memory-database
// guard, request middleware, security headers, response compression, then the router and its
// handler. A layer that answers by itself ends the request there; the layers inside never see it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/time.h"
#include "http/compression.h"
#include "http/message.h"
#include "server/cors_layer.h"
#include "server/ephemeral_guard.h"
#include "server/request_origin_checks.h"
#include "server/route_latency_stats.h"
#include "server/router.h"

namespace sivo::server {

// What the layers are built with. Unset members take the process's own: the system clock, the
// process-wide route statistics and database status.
struct LayerOptions {
  ServerAddresses addresses;  // the bound port and the addresses the server answers to
  DatabaseStatusReader read_database_status;
  const Clock* clock = nullptr;
  RouteLatencyStats* route_stats = nullptr;
};

class LayeredRouter {
 public:
  LayeredRouter(Router router, std::shared_ptr<AppState> state, LayerOptions options);
  LayeredRouter(const LayeredRouter&) = delete;
  LayeredRouter& operator=(const LayeredRouter&) = delete;

  boost::asio::awaitable<http::Response> handle(http::Request& request) const;
  // The route-level body limit of a request, when its handler carries one.
  std::optional<uint64_t> body_limit(std::string_view method, std::string_view path) const;
  AppState& state() const { return *state_; }

 private:
  Router router_;
  std::shared_ptr<AppState> state_;
  LayerOptions options_;
  OriginPolicy origin_policy_;
  CorsPolicy cors_policy_;
  // Compressed forms of files and pages, made once per content and coding (thread-safe).
  mutable http::CompressedVariantCache compressed_variants_;
};

// Bound to loopback on `port` (the public endpoint of the state, when set, is answered to too).
std::shared_ptr<const LayeredRouter> build_layered_router(Router router, std::shared_ptr<AppState> state,
                                                          uint16_t port);
std::shared_ptr<const LayeredRouter> build_layered_router(Router router, std::shared_ptr<AppState> state,
                                                          LayerOptions options);

// The headers the layers give an answer of `path` whatever the request (compression's vary, the
// security headers, CORS's vary), set in `response`'s headers. A cached answer built with them
// ahead, frozen (http::FrozenHeaders), passes the layers unchanged; what depends on the request
// (its id, an allowed origin, HSTS, a compressed form) is still added per request.
void add_layer_headers(http::Response& response, std::string_view path);

}  // namespace sivo::server
