#include "api/media/image_tool_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "media/image/image_upscale.h"
#include "server/app_state.h"

namespace sivo::api::media_routes {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using sivo::api::common::json_answer;

// Every answer is 200: the new file, or {"error"}.
awaitable<http::Response> post_upscale(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));
  co_return json_answer(co_await media::run_image_upscale(state, body));
}

}  // namespace

server::RouteTable image_tool_routes() {
  using server::RouteAccess;
  // A signed-in caller's: the route reads the media folders and writes a new file into them.
  return {
      {.method = "POST",
       .path = "/api/image/upscale",
       .handler = post_upscale,
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
