#include "server/layered_router.h"

#include "http/compression.h"
#include "server/app_state.h"
#include "server/layer_seams.h"

namespace sivo::server {
namespace asio = boost::asio;
namespace {

// Wraps `inner` in a layer. The returned handler owns `inner`; the layer's coroutine refers to
// it, which is safe because the whole chain lives as long as the layered router.
template <class Layer>
http::Handler wrap(http::Handler inner, Layer layer) {
  return [inner = std::move(inner), layer = std::move(layer)](http::Request& request) {
    return layer(request, inner);
  };
}

}  // namespace

asio::awaitable<http::Response> compress_response_layer(http::Request& request, const http::Handler& next) {
  http::Response response = co_await next(request);
  http::compress_response(request, response);
  co_return response;
}

LayeredRouter::LayeredRouter(Router router, std::shared_ptr<AppState> state, uint16_t port)
    : router_(std::move(router)), state_(std::move(state)) {
  // Wrapped from the innermost layer out; a request meets them in the reverse order.
  http::Handler chain = [this](http::Request& request) { return router_.handle(request, *state_); };
  chain = wrap(std::move(chain),
               [](http::Request& r, const http::Handler& next) { return compress_response_layer(r, next); });
  chain = wrap(std::move(chain),
               [](http::Request& r, const http::Handler& next) { return apply_security_headers(r, next); });
  chain = wrap(std::move(chain),
               [](http::Request& r, const http::Handler& next) { return request_middleware(r, next); });
  chain = wrap(std::move(chain),
               [](http::Request& r, const http::Handler& next) { return guard_ephemeral_database(r, next); });
  chain = wrap(std::move(chain), [state = state_.get()](http::Request& r, const http::Handler& next) {
    return resolve_request_account(*state, r, next);
  });
  chain = wrap(std::move(chain),
               [port](http::Request& r, const http::Handler& next) { return cors_layer(port, r, next); });
  chain_ = std::move(chain);
}

asio::awaitable<http::Response> LayeredRouter::handle(http::Request& request) const {
  return chain_(request);
}

std::optional<uint64_t> LayeredRouter::body_limit(std::string_view method, std::string_view path) const {
  return router_.body_limit(method, path);
}

std::shared_ptr<const LayeredRouter> build_layered_router(Router router, std::shared_ptr<AppState> state,
                                                          uint16_t port) {
  return std::make_shared<const LayeredRouter>(std::move(router), std::move(state), port);
}

}  // namespace sivo::server
