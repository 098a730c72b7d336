#include "api/media/identity_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "media/image/media_state.h"
#include "media/ops/face_identity.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using sivo::api::common::json_answer;

json refusal(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

std::string trimmed_name(const json& body) {
  const auto it = body.find("name");
  return it != body.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : "";
}

awaitable<http::Response> run_command(server::AppState& state, std::vector<std::string> args) {
  const LayeredEnv env = media::media_env(state);
  json answer = co_await server::run_blocking_work(state, [&] { return media::run_face_identity(args, env); });
  co_return json_answer(answer);
}

// Photos are read by the script as it is handed them: only a picture of the media folders is
// handed over, by its resolved path.
std::optional<std::string> media_photo(server::AppState& state, const std::string& reference) {
  const auto path = resolve_media_file_path(reference, media::media_roots(state));
  if (!path) return std::nullopt;
  return path->string();
}

awaitable<http::Response> get_faces(http::Request&, server::AppState& state) {
  std::vector<std::string> args{"list"};
  co_return co_await run_command(state, std::move(args));
}

awaitable<http::Response> post_enroll(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));
  const std::string name = trimmed_name(body);
  std::vector<std::string> images;
  if (auto it = body.find("images"); it != body.end() && it->is_array())
    for (const json& image : *it)
      if (image.is_string()) images.push_back(image.get<std::string>());
  if (name.empty() || images.size() < 2) co_return json_answer(refusal("need a name and at least two photos"));
  const auto consent = body.find("consent");
  if (consent == body.end() || !consent->is_boolean() || !consent->get<bool>()) {
    json answer = refusal("consent required");
    answer["detail"] = "face data is special-category personal data - enrol only with the person's explicit agreement";
    co_return json_answer(answer);
  }
  std::vector<std::string> args{"enroll", "--name", name, "--consent", "--images"};
  for (const std::string& image : images) {
    auto photo = co_await server::run_blocking_work(state, [&] { return media_photo(state, image); });
    if (!photo)
      co_return json_answer(
          refusal("photo '" + image + "' must be an existing file inside the Sivo media output/upload folder"));
    args.push_back(std::move(*photo));
  }
  co_return co_await run_command(state, std::move(args));
}

awaitable<http::Response> post_identify(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));
  const auto it = body.find("image");
  const std::string image = it != body.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : "";
  if (image.empty()) co_return json_answer(refusal("image path is required"));
  auto photo = co_await server::run_blocking_work(state, [&] { return media_photo(state, image); });
  if (!photo)
    co_return json_answer(refusal("image must be an existing file inside the Sivo media output/upload folder"));
  std::vector<std::string> args{"identify", "--image", std::move(*photo)};
  co_return co_await run_command(state, std::move(args));
}

awaitable<http::Response> post_forget(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const std::string name = trimmed_name(std::get<json>(parsed));
  if (name.empty()) co_return json_answer(refusal("name is required"));
  std::vector<std::string> args{"forget", "--name", name};
  co_return co_await run_command(state, std::move(args));
}

}  // namespace

server::RouteTable identity_routes() {
  using server::RouteAccess;
  // The gallery is the device's and holds special-category personal data: the owner's alone.
  return {
      {.method = "GET", .path = "/api/identity/faces", .handler = get_faces, .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/identity/faces/enroll", .handler = post_enroll, .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/identity/faces/identify",
       .handler = post_identify,
       .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/identity/faces/forget", .handler = post_forget, .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::media_routes
