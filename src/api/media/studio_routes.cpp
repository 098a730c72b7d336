#include "api/media/studio_routes.h"

#include <functional>
#include <optional>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/json.h"
#include "core/request_context.h"
#include "core/text.h"
#include "media/image/media_state.h"
#include "media/ops/account_media.h"
#include "media/ops/media_export.h"
#include "media/ops/media_files.h"
#include "media/ops/video_tools.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

using sivo::api::common::json_answer;

// Runs ffmpeg into `output` (linked under `url_prefix`) and answers the result, or why there is none.
json run_into(const std::vector<std::string>& args, std::chrono::seconds limit, const fs::path& output,
              const std::string& url_prefix, const Env& env) {
  auto run = media::run_ffmpeg(args, limit, nullptr, env);
  if (!run) return json{{"ok", false}, {"error", run.error().message}};
  if (!run->success) return json{{"ok", false}, {"error", std::string(text::trim(run->err))}};
  return json{{"ok", true},
              {"filename", output.filename().string()},
              {"path", output.string()},
              {"url", url_prefix + output.filename().string()},
              {"stdout", std::string(text::trim(run->out))},
              {"stderr", std::string(text::trim(run->err))}};
}

// Where a studio result is written and the prefix that links it: the owner's in the uploads
// folder's "media" folder ("/uploads/media/"), every other account's in its own outputs folder,
// served to it alone.
struct StudioPlace {
  std::optional<media::MediaOutputPlace> account;  // none: the owner's

  Result<fs::path> folder(const MediaFolderRoots& roots) const {
    return account ? media::ensure_media_output_place(*account) : media::media_export_dir(roots);
  }
  std::string url_prefix() const { return account ? account->url_prefix : std::string("/uploads/media/"); }
};

using StudioWork = std::function<json(const json& body, const MediaFolderRoots& roots, const LayeredEnv& env,
                                      const StudioPlace& place)>;

// Reads the body and runs `work` on it off the io threads; the answer is what it made. The media
// the body names are the caller's own.
awaitable<http::Response> run_studio_work(http::Request& request, server::AppState& state, const StudioWork& work) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  json body = std::get<json>(std::move(parsed));
  const MediaFolderRoots roots = media::media_roots(state);
  const LayeredEnv env = media::media_env(state);
  const int64_t account = request.context.account_id;
  StudioPlace place;
  if (account != kOwnerAccountId) place.account = media::media_output_place(roots, account);
  json result = co_await server::run_blocking_work(state, [&] {
    if (auto scoped = media::scope_account_media_references(body, roots, account); !scoped)
      return json{{"ok", false}, {"error", scoped.error().message}};
    return work(body, roots, env, place);
  });
  co_return json_answer(result);
}

json export_mix(const json& body, const MediaFolderRoots& roots, const LayeredEnv& env, const StudioPlace& place) {
  auto plan = media::read_media_export_request(body, roots, env);
  if (!plan) return json{{"ok", false}, {"error", plan.error().message}};
  auto dir = place.folder(roots);
  if (!dir) return json{{"ok", false}, {"error", dir.error().message}};
  const fs::path output = *dir / media::make_unique_file_name("mix", plan->format);
  return run_into(media::media_export_arguments(*plan, output), std::chrono::seconds(180), output,
                  place.url_prefix(), env);
}

json apply_effect(const json& body, const MediaFolderRoots& roots, const LayeredEnv& env, const StudioPlace& place) {
  std::string reference;
  for (const char* key : {"audio_url", "input_path"})
    if (auto it = body.find(key); body.is_object() && it != body.end()) {
      if (it->is_string()) reference = it->get<std::string>();
      break;
    }
  const auto input = media::resolve_media_reference_path(reference, roots, env);
  if (!input) return json{{"ok", false}, {"error", "Audio file not found"}};
  const auto e = body.find("effect");
  const std::string effect = e != body.end() && e->is_string() ? std::string(text::trim(e->get<std::string>())) : "";
  const auto p = body.find("params");
  const json params = p != body.end() ? *p : json::object();
  auto filter = media::audio_effect_filter(effect, params);
  if (!filter) return json{{"ok", false}, {"error", filter.error().message}};
  auto dir = place.folder(roots);
  if (!dir) return json{{"ok", false}, {"error", dir.error().message}};
  const fs::path output = *dir / media::make_unique_file_name("fx", "wav");
  json done = run_into({"-protocol_whitelist", "file,pipe", "-i", input->string(), "-af", *filter, "-c:a",
                        "pcm_s16le", output.string()},
                       std::chrono::seconds(120), output, place.url_prefix(), env);
  if (done.value("ok", false)) done["effect"] = effect;
  return done;
}

awaitable<http::Response> post_media_export(http::Request& request, server::AppState& state) {
  // (Named first: g++ 12 destroys a temporary of a co_await expression twice.)
  const StudioWork work = export_mix;
  co_return co_await run_studio_work(request, state, work);
}

awaitable<http::Response> post_apply_fx(http::Request& request, server::AppState& state) {
  const StudioWork work = apply_effect;
  co_return co_await run_studio_work(request, state, work);
}

}  // namespace

server::RouteTable studio_routes() {
  using server::RouteAccess;
  return {
      {.method = "POST", .path = "/media/export", .handler = post_media_export, .access = RouteAccess::token},
      {.method = "POST", .path = "/media/apply_fx", .handler = post_apply_fx, .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
