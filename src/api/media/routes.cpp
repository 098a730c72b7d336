#include "api/media/routes.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/media/identity_routes.h"
#include "api/media/image_tool_routes.h"
#include "api/media/music_project_routes.h"
#include "api/media/pack_routes.h"
#include "api/media/phone_profile.h"
#include "api/media/runtime_routes.h"
#include "api/media/sequence_routes.h"
#include "api/media/storyboard_route.h"
#include "api/media/studio_routes.h"
#include "api/media/vision_routes.h"
#include "api/media/voice_routes.h"
#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "media/image/image_job.h"
#include "media/image/image_status.h"
#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/jobs/media_job_store.h"
#include "media/music/plan/create_project.h"
#include "media/ops/account_media.h"
#include "media/ops/media_files.h"
#include "media/video/camera_move.h"
#include "media/video/video_catalog.h"
#include "media/video/video_job.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

using sivo::api::common::json_answer;

// A generation request (media::ImageRequest, media::VideoRequest) of `body` for the caller's
// account, cancelled with the caller's request.
template <class GenerationRequest>
GenerationRequest generation_request(const http::Request& request, json body, std::string origin) {
  GenerationRequest made;
  made.body = std::move(body);
  made.account_id = request.context.account_id;
  made.origin = std::move(origin);
  made.cancel = request.context.cancel;
  return made;
}

awaitable<http::Response> post_generate_image(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  json body = std::get<json>(std::move(parsed));
  apply_mobile_device_profile(request, body);
  auto image = generation_request<media::ImageRequest>(request, std::move(body), "generate_image");
  co_return json_answer(co_await media::run_image_request(state, std::move(image)));
}

awaitable<http::Response> post_generate_video(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto video =
      generation_request<media::VideoRequest>(request, std::get<json>(std::move(parsed)), "generate_video");
  co_return json_answer(co_await media::run_video_request(state, std::move(video)));
}

// A music-video project: planned, admitted and stored at once; its production runs detached and
// is followed through the job and the project. The song and pictures it names are the caller's own.
awaitable<http::Response> post_music_video_project(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  json body = std::get<json>(std::move(parsed));
  const auto roots = media::media_roots(state);
  const int64_t account = request.context.account_id;
  const Result<bool> scoped = co_await server::run_blocking_work(
      state, [&] { return media::scope_account_media_references(body, roots, account); });
  if (!scoped) co_return json_answer(json{{"error", scoped.error().message}});
  co_return json_answer(co_await media::music::create_music_video_project(state, account, std::move(body)));
}

// A camera move over a picture or clip of the caller's own media, written as a new MP4 where the
// caller's results go (the owner's: the shared outputs).
awaitable<http::Response> post_camera_move(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto roots = media::media_roots(state);
  const int64_t account = request.context.account_id;
  auto move = co_await server::run_blocking_work(
      state, [&] { return media::read_camera_move_request(body, roots, account); });
  if (!move) co_return json_answer(json{{"error", move.error().message}});
  // The outputs folder is made when missing: on a fresh node nothing else has made it yet.
  const media::MediaOutputPlace place = media::media_output_place(roots, account);
  auto folder = co_await server::run_blocking_work(state, [&] { return media::ensure_media_output_place(place); });
  if (!folder) co_return json_answer(json{{"error", folder.error().message}});
  const fs::path output = *folder / media::make_unique_file_name("sivo_camera", "mp4");
  const LayeredEnv env = media::media_env(state);
  auto made = co_await server::run_blocking_work(state, [&] { return media::run_camera_move(*move, output, env); });
  if (!made) co_return json_answer(json{{"error", made.error().message}});
  co_return json_answer(json{{"ok", true},
                             {"status", "done"},
                             {"engine", "sivo_camera_move"},
                             {"path", output.string()},
                             {"url", place.url_prefix + output.filename().string()}});
}

// The media file `name` of `account`'s outputs folder (the owner's: the shared one).
awaitable<http::Response> serve_media_output(http::Request& request, server::AppState& state, int64_t account,
                                             std::string cache) {
  const std::string name(request.param("name").value_or(""));
  if (!media::is_media_file_extension(name)) co_return http::Response::text(400, "invalid media name");
  const auto roots = media::media_roots(state);
  const auto path = media::find_media_output(roots, name, account);
  if (!path) co_return http::Response::text(404, "media not found");
  auto bytes = co_await server::run_blocking_work(state, [&] { return read_whole_file(*path); });
  if (!bytes) co_return http::Response::text(500, "failed to read media");
  http::Response response{.status = 200};
  response.headers.set("content-type", media::media_content_type(name));
  response.headers.set("cache-control", std::move(cache));
  response.body = std::move(*bytes);
  co_return response;
}

awaitable<http::Response> get_media_output(http::Request& request, server::AppState& state) {
  co_return co_await serve_media_output(request, state, kOwnerAccountId, "public, max-age=300");
}

// What the caller's account made: its own outputs folder, never another account's.
awaitable<http::Response> get_account_media(http::Request& request, server::AppState& state) {
  co_return co_await serve_media_output(request, state, request.context.account_id, "private, max-age=300");
}

awaitable<http::Response> get_media_outputs(http::Request&, server::AppState& state) {
  const fs::path folder = media_outputs_dir(media::media_roots(state));
  json items = co_await server::run_blocking_work(state, [&folder] {
    struct Item {
      std::string name;
      uint64_t size, modified;
    };
    std::vector<Item> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec)) continue;
      const std::string name = it->path().filename().string();
      // A name that is not UTF-8 text has no URL the file route could be asked by.
      if (!text::is_valid_utf8(name) || !media::is_media_file_extension(name)) continue;
      const uint64_t size = it->file_size(entry_ec);
      const auto written = it->last_write_time(entry_ec);
      int64_t seconds = 0;
      if (!entry_ec)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::file_clock::to_sys(written).time_since_epoch())
                      .count();
      found.push_back({name, size, seconds > 0 ? static_cast<uint64_t>(seconds) : 0});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Item& a, const Item& b) { return a.modified > b.modified; });
    if (found.size() > 60) found.resize(60);
    json list = json::array();
    for (const Item& i : found)
      list.push_back({{"name", i.name},
                      {"size", i.size},
                      {"modified_at", i.modified},
                      {"type", media::media_listing_type(i.name)},
                      {"url", std::string(kMediaOutputsUrlPrefix) + i.name}});
    return list;
  });
  co_return json_answer(json{{"items", std::move(items)}});
}

awaitable<http::Response> get_media_job(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  if (!state.database) co_return http::Response{.status = 404};
  const int64_t account = request.context.account_id;
  media::MediaState& media = media::media_state(state);
  const auto roots = media::media_roots(state);
  auto record = co_await server::run_blocking_work(state, [&]() -> std::optional<json> {
    auto job = media::load_media_job_record(*state.database, account, id);
    if (!job) return std::nullopt;
    if (media::mark_media_job_interrupted(*job, media.process_marker))
      media::persist_media_job(*state.database, account, *job);
    else
      media::verify_published_media_job(*job, *state.database, account, roots);
    return media::serialize_media_job_record(*job);
  });
  if (!record) co_return http::Response{.status = 404};
  co_return json_answer(*record);
}

// The generation pipelines of the node-graph image server, read again at most every five seconds.
awaitable<http::Response> get_workflow_registry(http::Request&, server::AppState& state) {
  const LayeredEnv env = media::media_env(state);
  media::MediaState& media_values = media::media_state(state);
  const json registry = co_await server::run_blocking_work(state, [&] {
    return media::media_workflow_registry_json(media_values.workflow_registry.load(env, *state.auth.clock));
  });
  co_return json_answer(registry);
}

// The video engine catalogue, read off the loop: its runtime rows check files on disk.
awaitable<json> video_catalog(server::AppState& state) {
  const auto env = media::media_env(state);
  co_return co_await server::run_blocking_work(state, [&env] { return media::builtin_video_engine_catalog(env); });
}

// Whether local image generation can run here and, when not, why: the runtime's probe, the GPUs
// and their configured choice, the installed native models and what to install next.
awaitable<http::Response> get_image_status(http::Request&, server::AppState& state) {
  co_return json_answer(co_await media::image_status_answer(state, co_await video_catalog(state)));
}

// The native runtime in the shape of an image server's stats: online, queues, its checkpoints.
awaitable<http::Response> get_image_server_stats(http::Request&, server::AppState& state) {
  co_return json_answer(co_await media::image_server_stats_answer(state, co_await video_catalog(state)));
}

}  // namespace

server::RouteTable routes() {
  using server::RouteAccess;
  server::RouteTable table{
      // The client waits for the whole render; the answer carries the file and its job.
      {.method = "POST",
       .path = "/api/generate/image",
       .handler = post_generate_image,
       .access = RouteAccess::token},
      // The client waits for the whole clip; the answer carries the checked MP4 and its job.
      {.method = "POST",
       .path = "/api/generate/video",
       .handler = post_generate_video,
       .access = RouteAccess::token},
      // The answer comes before rendering: the job and the project report the production.
      {.method = "POST",
       .path = "/api/generate/video/music-project",
       .handler = post_music_video_project,
       .access = RouteAccess::token},
      // The client waits for the clip; the answer names the new MP4.
      {.method = "POST",
       .path = "/api/video/camera-move",
       .handler = post_camera_move,
       .access = RouteAccess::token},
      // Image and video elements load these directly, without a credential.
      {.method = "GET",
       .path = "/media/outputs/{name}",
       .handler = get_media_output,
       .access = RouteAccess::public_},
      // An account's own results; an image element names it with the "token" query.
      {.method = "GET",
       .path = "/media/account/{name}",
       .handler = get_account_media,
       .access = RouteAccess::token},
      // The listing names what every account of the device generated: the owner's to read.
      {.method = "GET",
       .path = "/api/media/outputs",
       .aliases = {"/swarm/media/outputs"},
       .handler = get_media_outputs,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/image/status",
       .handler = get_image_status,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/swarm/comfyui/stats",
       .aliases = {"/swarm/comfyui/stats"},
       .handler = get_image_server_stats,
       .access = RouteAccess::public_},
      {.method = "GET",
       .path = "/api/swarm/comfyui/workflow-registry",
       .aliases = {"/swarm/comfyui/workflow-registry"},
       .handler = get_workflow_registry,
       .access = RouteAccess::public_},
      {.method = "GET",
       .path = "/api/media/jobs/{id}",
       .handler = get_media_job,
       .access = RouteAccess::token},
  };
  for (server::RouteRow& row : voice_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : vision_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : studio_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : pack_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : runtime_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : image_tool_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : identity_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : sequence_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : storyboard_routes()) table.push_back(std::move(row));
  for (server::RouteRow& row : music_project_routes()) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::media_routes
