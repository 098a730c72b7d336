#include "server/layer_seams.h"

namespace sivo::server {

boost::asio::awaitable<http::Response>
resolve_request_account(AppState & /*state*/, http::Request &request,
                        const http::Handler &next) {
  co_return co_await next(request);
}

} // namespace sivo::server
