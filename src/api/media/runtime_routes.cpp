#include "api/media/runtime_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/text.h"
#include "media/image/media_runtime_control.h"
#include "server/app_state.h"

namespace sivo::api::media_routes {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using sivo::api::common::json_answer;

http::Response refusal(const Error& error) { return json_answer(400, json{{"ok", false}, {"error", error.message}}); }

awaitable<http::Response> post_release(http::Request&, server::AppState& state) {
  Result<json> released = co_await media::release_media_runtime(state);
  if (!released) co_return refusal(released.error());
  co_return json_answer(*released);
}

awaitable<http::Response> post_restart(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  std::optional<std::string> model = restart_model_request(std::get<json>(parsed));
  Result<json> restarted =
      co_await media::restart_native_media_runtime(state, std::move(model), request.context.account_id);
  if (!restarted) co_return refusal(restarted.error());
  co_return json_answer(*restarted);
}

}  // namespace

std::optional<std::string> restart_model_request(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto member = body.find("model");
  if (member == body.end()) member = body.find("model_filename");
  if (member == body.end() || !member->is_string()) return std::nullopt;
  const std::string trimmed(text::trim(member->get<std::string>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

server::RouteTable runtime_routes() {
  using server::RouteAccess;
  // The owner's alone: both end the runtime every account's renders use. The client waits while
  // renders finish, the port falls quiet and (for a restart) the runtime loads its model.
  return {
      {.method = "POST",
       .path = "/api/media/runtime/release",
       .handler = post_release,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/media/runtime/restart",
       .handler = post_restart,
       .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::media_routes
