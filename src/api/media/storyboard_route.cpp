#include "api/media/storyboard_route.h"

#include <fmt/format.h>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/media/storyboard_plan.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/jobs/render_lock.h"
#include "media/jobs/run_controls.h"
#include "media/music/render/video_project_render.h"
#include "media/ops/account_media.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/video/native_video_plan.h"
#include "media/video/video_engines.h"
#include "media/video/video_job.h"
#include "media/video/video_request.h"
#include "media/video/video_settings.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

using sivo::api::common::json_answer;

// The clip length of one shot as the video settings resolve it for the request (2.5..6 s).
double resolved_clip_seconds(const media::VideoSettingsSources& sources, const json& request) {
  const media::ComfyVideoSettings settings = media::resolve_comfyui_video_settings(sources, request);
  const double frames = settings.frames > 0 ? settings.frames - 1.0 : 0.0;
  const double rate = settings.frame_rate == 0 ? 1.0 : settings.frame_rate;
  return std::clamp(frames / rate, 2.5, 6.0);
}

// The clip entry of a rendered shot, with what ffprobe reads of its file.
json clip_entry(size_t index, const fs::path& path, const json& result, const json& shot_request,
                bool continuity_used, const Env& env) {
  const std::string name = path.filename().string();
  json entry = {{"shot_index", index},
                {"prompt_id", fmt::format("native-shot-{}", index + 1)},
                {"path", path.string()},
                {"url", name.empty() ? "" : std::string(kMediaOutputsUrlPrefix) + name},
                {"continuity_reference_used", continuity_used},
                {"retried_with", nullptr}};
  auto probe = media::probe_media_with_ffprobe(path, env);
  entry["duration"] = probe ? json(probe->duration_seconds) : json(nullptr);
  entry["width"] = probe ? json(probe->width) : json(nullptr);
  entry["height"] = probe ? json(probe->height) : json(nullptr);
  entry["frame_rate"] = probe ? json(probe->fps) : json(nullptr);
  if (auto engine = result.find("engine"); engine != result.end() && engine->is_string())
    entry["engine"] = *engine;
  else
    entry["engine"] = media::requested_video_engine(shot_request);
  const auto config = result.find("config");
  entry["config"] = config != result.end() ? *config : json(nullptr);
  const auto prompt = shot_request.find("prompt");
  entry["prompt"] = prompt != shot_request.end() && prompt->is_string() ? *prompt : json("");
  return entry;
}

awaitable<http::Response> post_storyboard(http::Request& http_request, server::AppState& state) {
  auto parsed = common::required_json_body(http_request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  json request = std::get<json>(std::move(parsed));
  if (!request.is_object()) co_return json_answer(json{{"error", "request body must be a JSON object"}});
  const LayeredEnv env = media::media_env(state);
  const MediaFolderRoots roots = media::media_roots(state);
  // The shots' pictures and clips are the caller's own.
  const Result<bool> scoped = co_await server::run_blocking_work(state, [&] {
    return media::scope_account_media_references(request, roots, http_request.context.account_id);
  });
  if (!scoped) co_return json_answer(json{{"error", scoped.error().message}});
  const std::shared_ptr<CancelToken> cancel = http_request.context.cancel;
  const std::optional<uint32_t> duration = storyboard_duration(request);

  std::vector<json> shots;
  bool auto_planned = false;
  if (auto given = request.find("shots"); given != request.end() && given->is_array() && !given->empty()) {
    shots.assign(given->begin(), given->end());
  } else {
    auto_planned = true;
    const std::string prompt = request.contains("prompt") && request["prompt"].is_string()
                                   ? std::string(text::trim(request["prompt"].get_ref<const std::string&>()))
                                   : "";
    if (!prompt.empty() && duration) {
      json sized = request;
      const json sizing = storyboard_generation_defaults(request);
      for (const auto& [key, value] : sizing.items()) sized[key] = value;
      const int64_t account = http_request.context.account_id;
      const double clip_seconds = co_await server::run_blocking_work(
          state, [&] { return resolved_clip_seconds(media::video_settings_sources(state, account), sized); });
      shots = plan_storyboard_shots(request, storyboard_shot_count(*duration, clip_seconds));
    }
  }
  if (shots.empty())
    co_return json_answer(
        json{{"error", "shots[] is required, or provide prompt + duration_seconds for auto storyboarding"}});
  const json defaults = storyboard_generation_defaults(request);
  const json duration_value = duration ? json(*duration) : json(nullptr);
  if (media::is_plan_only_request(request))
    co_return json_answer(json{{"ok", true},
                               {"planned", true},
                               {"auto_planned", auto_planned},
                               {"clip_count", shots.size()},
                               {"duration_seconds", duration_value},
                               {"generation_defaults", defaults},
                               {"shots", shots}});

  json base = request;
  for (const auto& [key, value] : defaults.items()) base[key] = value;
  base.erase("shots");
  const bool assemble = !(base.contains("assemble_sequence") && base["assemble_sequence"].is_boolean() &&
                          !base["assemble_sequence"].get<bool>());
  auto take = [&](const char* key) {
    std::optional<json> value;
    if (auto it = base.find(key); it != base.end()) value = *it;
    return value;
  };
  const json background = take("background_mode").value_or(json("blur"));
  const std::optional<json> audio = take("audio_path");
  const std::optional<json> seq_width = take("sequence_width"), seq_height = take("sequence_height"),
                            seq_rate = take("sequence_frame_rate");
  const json prefix = take("filename_prefix").value_or(json("sivo_storyboard"));
  for (const char* key : {"assemble_sequence", "background_mode", "audio_path", "sequence_width",
                          "sequence_height", "sequence_frame_rate", "filename_prefix", "audio_url"})
    base.erase(key);
  const bool native_installed = co_await server::run_blocking_work(
      state, [&] { return media::find_native_video_model_file(media::media_model_dirs(state)).has_value(); });
  const std::string default_engine = native_installed ? "native_neural" : "mini_sd_video";

  // The shots take their turn on the render lock together: one storyboard is one render.
  media::RenderLockWait wait;
  wait.cancel = cancel;
  auto held = co_await media::acquire_held_media_render_lock(env, std::move(wait));
  if (!held) co_return json_answer(json{{"error", held.error().message}});
  if (!*held) co_return json_answer(json{{"error", "the request ended while it waited for the render lock"}});
  std::optional<media::RenderLease>& lease = *held;

  json clips = json::array();
  std::optional<fs::path> previous;
  for (size_t k = 0; k < shots.size(); ++k) {
    json shot_request = base;
    if (shots[k].is_object())
      for (const auto& [key, value] : shots[k].items()) shot_request[key] = value;
    if (k > 0 && previous) {
      if (!shot_request.contains("previous_clip_path"))
        shot_request["previous_clip_path"] = previous->string();
      if (!shot_request.contains("sequence_mode")) shot_request["sequence_mode"] = "scene_change";
    }
    if (!shot_request.contains("engine") && !shot_request.contains("video_engine")) {
      const auto profile = shot_request.find("device_profile");
      const bool phone = profile != shot_request.end() && profile->is_string() &&
                         text::ascii_iequals(profile->get_ref<const std::string&>(), "phone");
      shot_request["engine"] = phone ? "mini_sd_video" : default_engine;
    }
    bool continuity = false;
    if (k > 0 && previous && !media::requested_first_frame(shot_request)) {
      auto frame = co_await media::extract_video_continuity_frame(state, previous->string());
      if (frame) {
        shot_request["first_frame_path"] = *frame;
        continuity = true;
      } else {
        log::err("[Video] storyboard continuity frame skipped: " + frame.error().message);
      }
    }
    const json result = co_await media::generate_video_with_vram_swap(state, http_request.context.account_id,
                                                                      shot_request, *lease, cancel);
    if (auto error = result.find("error"); error != result.end() && error->is_string())
      co_return json_answer(json{{"error", *error}, {"shot_index", k}, {"shots_completed", clips}});
    const auto path = media::media_result_file_path(result, roots);
    if (!path)
      co_return json_answer(json{{"error", "native storyboard clip returned no local output path"},
                                 {"shot_index", k},
                                 {"shots_completed", clips}});
    json entry = co_await server::run_blocking_work(state, [&] {
      media::wait_for_file_to_settle(*path, std::chrono::milliseconds(600), std::chrono::seconds(20), 2,
                                     SystemClock::instance());
      return clip_entry(k, *path, result, shot_request, continuity, env);
    });
    clips.push_back(std::move(entry));
    previous = *path;
  }
  lease->release();

  json sequence = nullptr;
  if (assemble) {
    json assembly = {{"background_mode", background}, {"filename_prefix", prefix}};
    json paths = json::array();
    for (const json& clip : clips) paths.push_back(clip["path"]);
    assembly["clips"] = std::move(paths);
    if (auto p = base.find("prompt"); p != base.end())
      assembly["prompt"] = *p;
    else if (auto pt = base.find("prompt_text"); pt != base.end())
      assembly["prompt"] = *pt;
    if (auto m = base.find("story_mode"); m != base.end())
      assembly["sequence_mode"] = *m;
    else if (auto sm = base.find("sequence_mode"); sm != base.end())
      assembly["sequence_mode"] = *sm;
    if (auto t = base.find("transition_mode"); t != base.end()) assembly["transition_mode"] = *t;
    if (audio) assembly["audio_path"] = *audio;
    if (seq_width) assembly["width"] = *seq_width;
    if (seq_height) assembly["height"] = *seq_height;
    if (seq_rate) assembly["frame_rate"] = *seq_rate;
    Result<json> rendered = co_await server::run_blocking_work(
        state, [&] { return media::music::render_video_project(assembly, roots, env, cancel); });
    sequence = rendered ? *rendered : json{{"error", rendered.error().message}};
  }
  co_return json_answer(json{{"ok", true},
                             {"auto_planned", auto_planned},
                             {"duration_seconds", duration_value},
                             {"clip_count", clips.size()},
                             {"generation_defaults", defaults},
                             {"planned_shots", shots},
                             {"clips", clips},
                             {"sequence", sequence}});
}

}  // namespace

server::RouteTable storyboard_routes() {
  using server::RouteAccess;
  // The shots are the caller's generations and the clips the caller's media: the route needs the
  // caller's token.
  return {
      {.method = "POST",
       .path = "/api/generate/video/storyboard",
       .handler = post_storyboard,
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::media_routes
