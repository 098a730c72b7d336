#include "server/layer_seams.h"

namespace sivo::server {

boost::asio::awaitable<http::Response> cors_layer(uint16_t /*port*/, http::Request& request,
                                                  const http::Handler& next) {
  co_return co_await next(request);
}

boost::asio::awaitable<http::Response> resolve_request_account(AppState& /*state*/, http::Request& request,
                                                               const http::Handler& next) {
  co_return co_await next(request);
}

boost::asio::awaitable<http::Response> guard_ephemeral_database(http::Request& request,
                                                                const http::Handler& next) {
  co_return co_await next(request);
}

boost::asio::awaitable<http::Response> request_middleware(http::Request& request, const http::Handler& next) {
  co_return co_await next(request);
}

boost::asio::awaitable<http::Response> apply_security_headers(http::Request& request,
                                                              const http::Handler& next) {
  co_return co_await next(request);
}

}  // namespace sivo::server
