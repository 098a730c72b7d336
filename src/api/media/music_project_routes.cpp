#include "api/media/music_project_routes.h"

#include <filesystem>
#include <system_error>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/json.h"
#include "core/whole_file.h"
#include "media/image/media_state.h"
#include "media/music/project/music_project.h"
#include "media/music/revise/project_report.h"
#include "media/music/revise/revise_route.h"
#include "media/ops/media_files.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
namespace music = sivo::media::music;
using boost::asio::awaitable;
using nlohmann::json;

// A refusal with its reason keeps the reason beside its status; a bare status has no body.
http::Response project_answer(music::ProjectAnswer answer) {
  if (answer.status != 200 && !answer.body.is_object()) return http::Response{.status = answer.status};
  return common::json_answer(answer.status, answer.body);
}

awaitable<http::Response> get_music_project(http::Request& request, server::AppState& state) {
  std::string id(request.param("id").value_or(""));
  co_return project_answer(
      co_await music::report_music_video_project(state, request.context.account_id, std::move(id)));
}

awaitable<http::Response> post_music_project_revise(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  std::string id(request.param("id").value_or(""));
  const music::CandidateChecks checks = music::node_candidate_checks(state);
  co_return project_answer(co_await music::revise_music_video_project(state, request.context.account_id, std::move(id),
                                                                     std::get<json>(std::move(parsed)), &checks));
}

bool is_section_name(std::string_view section) {
  if (section.empty()) return false;
  for (char c : section)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

bool is_own_last_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One file of a project's folder; the section and name rules leave no way out of it, and a link
// placed inside it is not followed out either.
awaitable<http::Response> serve_project_asset(http::Request& request, server::AppState& state, std::string section) {
  const std::string id(request.param("id").value_or(""));
  const std::string name(request.param("name").value_or(""));
  const auto folder = music::music_video_project_dir(media::media_roots(state), id);
  if (!folder) co_return http::Response::text(400, "invalid project id");
  if (!is_section_name(section) || !is_own_last_component(name) || !media::is_media_file_extension(name))
    co_return http::Response::text(400, "invalid project asset");
  const fs::path path = *folder / section / name;
  auto bytes = co_await server::run_blocking_work(state, [&]() -> std::optional<std::optional<std::string>> {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec)) || !fs::is_regular_file(path, ec)) return std::nullopt;
    const fs::path real = fs::canonical(path, ec);
    const fs::path root = fs::canonical(*folder, ec);
    if (ec || real.parent_path().parent_path() != root) return std::nullopt;
    auto read = read_whole_file(real);
    return read ? std::optional<std::string>(std::move(*read)) : std::optional<std::string>();
  });
  if (!bytes) co_return http::Response::text(404, "project asset not found");
  if (!*bytes) co_return http::Response::text(500, "failed to read project asset");
  http::Response response{.status = 200};
  response.headers.set("content-type", media::media_content_type(name));
  response.headers.set("cache-control", "no-store");
  response.body = std::move(**bytes);
  co_return response;
}

awaitable<http::Response> get_project_asset(http::Request& request, server::AppState& state) {
  std::string section(request.param("section").value_or(""));
  // The performer's photographs have their own row, which asks for the token; a spelling of
  // "sources" that reaches this row by its escapes is not served here.
  if (section == "sources") co_return http::Response::text(404, "project asset not found");
  co_return co_await serve_project_asset(request, state, std::move(section));
}

awaitable<http::Response> get_project_source(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  // The photographs are the account's own: another account's token finds nothing here.
  bool owned = false;
  if (state.database)
    owned = co_await server::run_blocking_work(
        state, [&] { return music::load_music_video_project(*state.database, account, id).has_value(); });
  if (!owned) co_return http::Response::text(404, "project asset not found");
  co_return co_await serve_project_asset(request, state, "sources");
}

}  // namespace

server::RouteTable music_project_routes() {
  using server::RouteAccess;
  return {
      // The project's job and document; an unproven completion is failed and a dead run resumed.
      {.method = "GET",
       .path = "/api/generate/video/music-project/{id}",
       .handler = get_music_project,
       .access = RouteAccess::token},
      // Answers at once; the resumed run redoes the chosen shots in the background.
      {.method = "POST",
       .path = "/api/generate/video/music-project/{id}/revise",
       .handler = post_music_project_revise,
       .access = RouteAccess::token},
      // Frames, clips, previews and the delivery load straight into the page's media elements.
      {.method = "GET",
       .path = "/media/music-projects/{id}/{section}/{name}",
       .handler = get_project_asset,
       .access = RouteAccess::public_},
      // The performer's photographs: the owning account only.
      {.method = "GET",
       .path = "/media/music-projects/{id}/sources/{name}",
       .handler = get_project_source,
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
