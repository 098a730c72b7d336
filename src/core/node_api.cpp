#include "core/node_api.h"

#include <fmt/format.h>

namespace sivo {

HttpRequest node_api_request(uint16_t port, NodeApiCall call) {
  HttpRequest request;
  request.method = std::move(call.method);
  request.url = fmt::format("http://127.0.0.1:{}{}", port, call.path);
  request.headers = std::move(call.headers);
  request.body = std::move(call.body);
  request.connect_timeout = call.limit;
  request.total_timeout = std::chrono::duration_cast<Clock::Duration>(call.limit);
  request.no_proxy = true;
  return request;
}

}  // namespace sivo
