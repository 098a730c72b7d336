#include "server/layered_router.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/compression.h"
#include "server/app_state.h"
#include "server/auth/account_layer.h"
#include "server/request_middleware.h"
#include "server/security_headers.h"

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

// The origins the owner trusts, from the owner's `trusted_origins` setting: a JSON array of origin
// texts ("http://localhost:3000"), each an http or https origin without a path. Read once, when
// the layers are built: a change takes effect at the next start.
std::vector<std::string> read_trusted_origins(db::Database& database) {
  std::vector<std::string> origins;
  const auto stored = db::get_setting(database, nullptr, kOwnerAccountId, "trusted_origins");
  if (!stored) return origins;
  const auto list = parse_json(*stored);
  if (!list || !list->is_array()) return origins;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const std::string origin(text::trim(item.get_ref<const std::string&>()));
    const bool web = origin.starts_with("http://") || origin.starts_with("https://");
    const size_t after_scheme = origin.find("://") + 3;
    if (web && origin.size() > after_scheme && origin.find('/', after_scheme) == std::string::npos)
      origins.push_back(origin);
  }
  return origins;
}

LayerOptions with_defaults(LayerOptions options, const AppState* state) {
  if (!options.read_database_status) options.read_database_status = read_database_ephemeral_state;
  if (!options.clock) options.clock = &SystemClock::instance();
  if (!options.route_stats) options.route_stats = &route_latency_stats();
  if (!options.addresses.public_endpoint && state) options.addresses.public_endpoint = state->public_endpoint;
  // A server the desktop shell started (it handed over its record) serves the window's page.
  if (state && state->desktop_state) options.addresses.desktop_shell = true;
  if (options.addresses.trusted_origins.empty() && state && state->database)
    options.addresses.trusted_origins = read_trusted_origins(*state->database);
  return options;
}

}  // namespace

void add_layer_headers(http::Response& response, std::string_view path) {
  // In the order the layers add them to an answer, from the innermost out.
  if (http::is_compressible(response)) http::add_vary_accept_encoding(response.headers);
  add_security_headers(response.headers, path, response.ui_subresource);
  response.headers.set("vary", vary_with_cors(response.headers));
}

asio::awaitable<http::Response> compress_response_layer(http::Request& request, const http::Handler& next,
                                                        http::CompressedVariantCache* cache) {
  http::Response response = co_await next(request);
  http::compress_response(request, response, cache);
  co_return response;
}

LayeredRouter::LayeredRouter(Router router, std::shared_ptr<AppState> state, LayerOptions options)
    : router_(std::move(router)),
      state_(std::move(state)),
      options_(with_defaults(std::move(options), state_.get())),
      origin_policy_(make_origin_policy(options_.addresses)),
      cors_policy_(options_.addresses.port, options_.addresses.desktop_shell,
                   options_.addresses.trusted_origins) {
  // Wrapped from the innermost layer out; a request meets them in the reverse order. The layers
  // refer to members of this router, which outlives the chain.
  http::Handler chain = [this](http::Request& request) { return router_.handle(request, *state_); };
  chain = wrap(std::move(chain), [this](http::Request& r, const http::Handler& next) {
    return compress_response_layer(r, next, &compressed_variants_);
  });
  chain = wrap(std::move(chain),
               [](http::Request& r, const http::Handler& next) { return apply_security_headers(r, next); });
  chain = wrap(std::move(chain), [this](http::Request& r, const http::Handler& next) {
    return request_middleware(*options_.route_stats, *options_.clock, router_.lookup(r.method, r.path), r,
                              next);
  });
  chain = wrap(std::move(chain), [this](http::Request& r, const http::Handler& next) {
    return guard_ephemeral_database(options_.read_database_status, router_.lookup(r.method, r.path), r, next);
  });
  chain = wrap(std::move(chain), [this](http::Request& r, const http::Handler& next) {
    return auth::resolve_request_account(*state_, router_.lookup(r.method, r.path), r, next);
  });
  chain = wrap(std::move(chain), [this](http::Request& r, const http::Handler& next) {
    return cors_layer(cors_policy_, r, next);
  });
  chain = wrap(std::move(chain), [this](http::Request& r, const http::Handler& next) {
    return check_request_origin(origin_policy_, r, next);
  });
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
  LayerOptions options;
  options.addresses.port = port;
  return build_layered_router(std::move(router), std::move(state), std::move(options));
}

std::shared_ptr<const LayeredRouter> build_layered_router(Router router, std::shared_ptr<AppState> state,
                                                          LayerOptions options) {
  return std::make_shared<const LayeredRouter>(std::move(router), std::move(state), std::move(options));
}

}  // namespace sivo::server
