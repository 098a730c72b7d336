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

LayeredRouter::LayeredRouter(Router router, std::shared_ptr<AppState> state, LayerOptions options)
    : router_(std::move(router)),
      state_(std::move(state)),
      options_(with_defaults(std::move(options), state_.get())),
      origin_policy_(make_origin_policy(options_.addresses)),
      cors_policy_(options_.addresses.port, options_.addresses.desktop_shell,
                   options_.addresses.trusted_origins) {}

// The layers run in one frame, each where the stack puts it: the way in from the outside in, the
// way out from the inside out. A refusal of a layer skips the layers inside it and passes the
// ones outside it on its way out, as an answer from inside would. The route is looked up once and
// that one look serves the account layer, the guard, the middleware and the handler step.
asio::awaitable<http::Response> LayeredRouter::handle(http::Request& request) const {
  if (auto refused = request_origin_refusal(origin_policy_, request)) co_return std::move(*refused);
  const std::optional<std::string> allowed_origin = allowed_cors_origin(cors_policy_, request);
  if (request.method == "OPTIONS") co_return cors_preflight_response(allowed_origin);

  Router::Found found = router_.find(request.method, request.path);
  http::Response response;
  // Most requests carry no credential, and the account layer decides them without a coroutine.
  std::optional<auth::AccountAdmission> admission =
      auth::admit_request_account_at_once(*state_, found.lookup, request);
  if (!admission) {
    std::optional<http::Response> refused =
        co_await auth::admit_request_account(*state_, found.lookup, request);
    admission.emplace();
    admission->refusal = std::move(refused);
  }
  if (auto& refused = admission->refusal) {
    response = std::move(*refused);
  } else if (auto guarded =
                 database_ephemeral_refusal(options_.read_database_status, found.lookup, request)) {
    response = std::move(*guarded);
  } else {
    RequestTrace trace = begin_request_trace(*options_.clock, request);
    const bool over_https = forwarded_over_https(request);
    response = co_await router_.handle(request, *state_, std::move(found.match));
    http::compress_response(request, response, &compressed_variants_);
    finish_security_headers(response, trace.path, over_https);
    finish_request_trace(*options_.route_stats, *options_.clock, std::move(trace), response);
  }
  add_cors_headers(allowed_origin, response);
  co_return response;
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
