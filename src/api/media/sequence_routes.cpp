#include "api/media/sequence_routes.h"

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "media/image/media_state.h"
#include "media/music/render/video_project_render.h"
#include "media/ops/account_media.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

using sivo::api::common::json_answer;

// The whole body is the render request; a refusal or a failed render is answered as {"error"}.
// The clips and pictures it names are the caller's own.
awaitable<http::Response> post_video_sequence(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  json body = std::get<json>(std::move(parsed));
  const MediaFolderRoots roots = media::media_roots(state);
  const Result<bool> scoped = co_await server::run_blocking_work(
      state, [&] { return media::scope_account_media_references(body, roots, request.context.account_id); });
  if (!scoped) co_return json_answer(json{{"error", scoped.error().message}});
  const LayeredEnv env = media::media_env(state);
  const auto cancel = request.context.cancel;
  Result<json> rendered = co_await server::run_blocking_work(
      state, [&] { return media::music::render_video_project(body, roots, env, cancel); });
  if (!rendered) co_return json_answer(json{{"error", rendered.error().message}});
  co_return json_answer(*rendered);
}

}  // namespace

server::RouteTable sequence_routes() {
  using server::RouteAccess;
  // The clips and the song are the caller's own media: the route needs the caller's token.
  return {
      {.method = "POST",
       .path = "/api/generate/video/sequence",
       .handler = post_video_sequence,
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
