#include "api/media/image_tool_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/media/phone_profile.h"
#include "media/image/image_edit.h"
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

// The Image Studio's saves and edits; every answer is 200: the new file, or {"error"}.
awaitable<http::Response> post_edit(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  media::ImageEditRequest edit;
  edit.body = std::get<json>(std::move(parsed));
  apply_mobile_device_profile(request, edit.body);
  edit.account_id = request.context.account_id;
  edit.cancel = request.context.cancel;
  co_return json_answer(co_await media::run_image_edit(state, std::move(edit)));
}

}  // namespace

server::RouteTable image_tool_routes() {
  using server::RouteAccess;
  // A signed-in caller's: the route reads the media folders and writes a new file into them.
  return {
      // The client waits for the save, the script or the whole render.
      {.method = "POST",
       .path = "/api/image/edit",
       .handler = post_edit,
       .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/image/upscale",
       .handler = post_upscale,
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
