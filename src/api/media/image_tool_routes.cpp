#include "api/media/image_tool_routes.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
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

// The members a route reads, each with the one kind of value it takes. A member that is present
// (and not null) with another kind is the caller's mistake, answered 400 with the member named,
// never a guess at what was meant.
enum class Kind { text, number };
struct Member {
  const char* name;
  Kind kind;
};
constexpr Member kUpscaleMembers[] = {
    {"image_path", Kind::text}, {"scale", Kind::number}, {"method", Kind::text}, {"mode", Kind::text}};
constexpr Member kEditMembers[] = {{"image_path", Kind::text}, {"action", Kind::text},
                                   {"prompt", Kind::text},     {"instruction", Kind::text},
                                   {"nl_edit", Kind::text},    {"edit_instruction", Kind::text},
                                   {"image_data", Kind::text}, {"image_data_url", Kind::text}};

std::optional<http::Response> wrong_kind(const json& body, std::span<const Member> members) {
  for (const Member& m : members) {
    const auto it = body.find(m.name);
    if (it == body.end() || it->is_null()) continue;
    const bool fits = m.kind == Kind::text ? it->is_string() : it->is_number();
    if (!fits)
      return json_answer(400, json{{"error", std::string(m.name) +
                                                 (m.kind == Kind::text ? " must be a string" : " must be a number")}});
  }
  return std::nullopt;
}

// The new file, or {"error"} with 200; a member of the wrong kind is refused with 400.
awaitable<http::Response> post_upscale(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));
  if (auto refused = wrong_kind(body, kUpscaleMembers)) co_return std::move(*refused);
  co_return json_answer(co_await media::run_image_upscale(state, body, request.context.account_id));
}

// The Image Studio's saves and edits: the new file, or {"error"} with 200; a member of the wrong
// kind is refused with 400.
awaitable<http::Response> post_edit(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  media::ImageEditRequest edit;
  edit.body = std::get<json>(std::move(parsed));
  if (auto refused = wrong_kind(edit.body, kEditMembers)) co_return std::move(*refused);
  apply_mobile_device_profile(request, edit.body);
  edit.account_id = request.context.account_id;
  edit.cancel = request.context.cancel;
  co_return json_answer(co_await media::run_image_edit(state, std::move(edit)));
}

}  // namespace

server::RouteTable image_tool_routes() {
  using server::RouteAccess;
  // A signed-in caller's: the route reads the caller's own media and writes a new file where the
  // caller's results go.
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
