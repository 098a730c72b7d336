#include "media/music/plan/create_project.h"

#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <variant>

#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "lanes/lane_supervisor.h"
#include "media/image/media_models.h"
#include "media/image/media_runtime.h"
#include "media/image/media_state.h"
#include "media/jobs/media_job_store.h"
#include "media/jobs/run_controls.h"
#include "media/music/plan/director.h"
#include "media/music/plan/shot_direction.h"
#include "media/music/plan/shot_plan.h"
#include "media/music/plan/song_intake.h"
#include "media/music/project/music_project.h"
#include "media/music/run/run_registry.h"
#include "media/video/external_video.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kSongAnalysisLimit{180};

std::string status_url(std::string_view job_id) {
  return "/api/generate/video/music-project/" + std::string(job_id);
}

// The request's own length when it is a finite number above 0.5 s.
std::optional<double> numeric_duration(const json& request) {
  const json* v = first_present(request, {"duration_seconds", "song_duration_seconds"});
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double seconds = v->get<double>();
  if (!std::isfinite(seconds) || seconds <= 0.5) return std::nullopt;
  return seconds;
}

// The song of the request inside the media folders, when it names one.
std::optional<fs::path> resolved_song(const json& request, const MediaFolderRoots& roots) {
  const json* v = first_present(request, {"audio_path", "song_path"});
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view path = text::trim(v->get_ref<const std::string&>());
  if (path.empty()) return std::nullopt;
  return resolve_media_file_path(path, roots);
}

// Whether the request brings cues of its own: a non-empty `visual_cues` array, or cue text.
bool brings_cues(const json& request) {
  if (auto it = request.find("visual_cues"); it != request.end() && it->is_array() && !it->empty())
    return true;
  const json* text_cues = first_present(request, {"visual_cues_text", "shot_directions"});
  return text_cues != nullptr && text_cues->is_string() &&
         !text::trim(text_cues->get_ref<const std::string&>()).empty();
}

json with_plan(std::string error, const json& plan) {
  return json{{"error", std::move(error)}, {"plan", plan}};
}

// What the plan asks of this node, read off the io threads.
PlanFacts plan_facts(server::AppState& state, const json& request) {
  const LayeredEnv env = media_env(state);
  PlanFacts facts;
  facts.wan_animate_ready = wan_animate_runtime_ready(env);
  facts.identity_reference_count = request_identity_reference_paths(request).size();
  facts.model_installed = [dirs = media_model_dirs(state)](std::string_view name) {
    return find_media_model_by_name(dirs, name).has_value();
  };
  facts.model_loadable = [](std::string_view name) { return media_runtime_loads_model(name); };
  facts.standin_ready = [env] { return standin_runtime_ready(env); };
  return facts;
}

// The status answer of an earlier admission of the same request, with its project.
awaitable<json> repeat_answer(server::AppState& state, int64_t account_id, const MediaJobRecord& job) {
  json answer = media_job_status_json(job);
  answer["status_url"] = status_url(job.job_id);
  auto project = co_await server::run_blocking_work(
      state, [&] { return load_music_video_project(*state.database, account_id, job.job_id); });
  if (project) answer["project"] = std::move(*project);
  co_return answer;
}

json conflict_answer(std::string_view job_id) {
  return json{{"error", "That request id already names a different music-video project (" +
                            std::string(job_id) +
                            ") on this device. Send a new request id, or ask about that project."}};
}

}  // namespace

awaitable<json> create_music_video_project(server::AppState& state, int64_t account_id, json request) {
  if (!request.is_object()) co_return json{{"error", "The music-video request must be a JSON object."}};
  if (!state.database)
    co_return json{{"error",
                    "This project could not be written down, so nothing was started: "
                    "the node has no database"}};
  const MediaFolderRoots roots = media_roots(state);
  const LayeredEnv env = media_env(state);
  const bool plan_only = is_plan_only_request(request);

  // The request is fingerprinted as it came, before anything is measured or written for it: a
  // resend of the same request meets its first job even when the director would word its cues
  // differently this time, and a repeat or a clash is answered before the costly steps run.
  const std::optional<std::string> client_id = media_client_request_id(request);
  const std::string fingerprint = media_request_fingerprint(kMusicProjectOrigin, request);
  if (client_id && !plan_only) {
    const std::string id = new_media_job_record("video", client_id, fingerprint, "").client_request_id;
    auto earlier = co_await server::run_blocking_work(state, [&] {
      return find_media_admission(*state.database, account_id, kMusicProjectOrigin, id, fingerprint);
    });
    if (!earlier)
      co_return json{{"error", "This project could not be written down, so nothing was started: " +
                                   earlier.error().message}};
    if (*earlier) {
      if (auto* same = std::get_if<AlreadyAdmitted>(&**earlier))
        co_return co_await repeat_answer(state, account_id, same->job);
      co_return conflict_answer(std::get<AdmissionConflict>(**earlier).job_id);
    }
  }

  // The song's length: the request's own, else the song file measured.
  const std::optional<fs::path> song =
      co_await server::run_blocking_work(state, [&] { return resolved_song(request, roots); });
  if (!song)
    if (const json* named = first_present(request, {"audio_path", "song_path"}); named && named->is_string())
      log::err("[MusicVideo] the song " + text::quoted_escaped(named->get<std::string>()) +
               " is not a file of the media folders");
  if (!numeric_duration(request) && song) {
    auto measured =
        co_await server::run_blocking_work(state, [&] { return probe_song_duration(*song, env); });
    if (measured) request["duration_seconds"] = *measured;
  }
  // The beat grid and energy, unless the client sent its own analysis.
  if (!request.contains("audio_analysis") && song) {
    auto analysis = co_await server::run_blocking_work(
        state, [&] { return run_song_analysis(*song, kSongAnalysisLimit, nullptr, env); });
    if (!analysis)
      co_return json{{"error", "Sivo could not analyze the song for autonomous beat-aware editing: " +
                                   analysis.error().message}};
    if (auto length = analysis->find("duration_seconds"); length != analysis->end() && length->is_number())
      request["duration_seconds"] = *length;
    request["audio_analysis"] = std::move(*analysis);
  }
  // Cues from the director model when the request brings none.
  if (!brings_cues(request)) {
    const std::optional<double> seconds = numeric_duration(request);
    const std::vector<TimedLyric> lines =
        seconds ? read_lyric_lines(request, *seconds) : read_timed_lyric_lines(request);
    std::string creative(kDefaultCreativeDirection);
    if (const json* v = first_present(request, {"creative_direction", "visual_direction", "prompt"});
        v != nullptr && v->is_string() && !text::trim(v->get_ref<const std::string&>()).empty())
      creative = v->get<std::string>();
    json cues = co_await write_director_cues(state, lines, creative);
    if (!cues.empty()) {
      request["visual_cues"] = std::move(cues);
      request["visual_cues_authored_by_sivo"] = true;
    }
  }

  auto build = [&] { return build_music_video_plan(request, plan_facts(state, request)); };
  auto planned = co_await server::run_blocking_work(state, build);
  if (!planned) co_return json{{"error", planned.error().message}};
  json plan = std::move(*planned);
  if (plan_only) co_return json{{"ok", true}, {"planned", true}, {"plan", plan}};
  if (plan.value("ready", json()) != json(true))
    co_return with_plan("The music-video project is not ready to render.", plan);
  if (!song)
    co_return with_plan("Upload the song into Sivo media storage before starting the project.", plan);
  // The song is measured again: the edit is locked to the file production renders onto.
  auto measured = co_await server::run_blocking_work(state, [&] { return probe_song_duration(*song, env); });
  if (!measured) co_return with_plan(measured.error().message, plan);
  request["duration_seconds"] = *measured;
  auto rebuilt = co_await server::run_blocking_work(state, build);
  if (!rebuilt) co_return json{{"error", rebuilt.error().message}};
  plan = std::move(*rebuilt);

  const bool vision = co_await server::run_blocking_work(state, [&] {
    std::shared_ptr<lanes::LaneSupervisor> supervisor = media_lanes(state);
    return supervisor && supervisor->ensure_vision_lane().has_value();
  });
  if (!vision)
    co_return with_plan(
        "Sivo' local vision model is required for fail-closed lyric-relevance checking, but the vision lane "
        "could not "
        "start.",
        plan);
  for (const std::string& reference : request_identity_reference_paths(request)) {
    const bool inside = co_await server::run_blocking_work(
        state, [&] { return resolve_media_file_path(reference, roots).has_value(); });
    if (!inside)
      co_return with_plan("Identity reference is missing or outside Sivo media storage: " + reference, plan);
  }

  MediaJobRecord job =
      new_media_job_record("video", client_id, fingerprint, media_state(state).process_marker);
  auto admitted = co_await server::run_blocking_work(
      state, [&] { return admit_media_job(*state.database, account_id, kMusicProjectOrigin, job); });
  if (!admitted)
    co_return json{{"error", "This project could not be written down, so nothing was started: " +
                                 admitted.error().message}};
  if (auto* same = std::get_if<AlreadyAdmitted>(&*admitted))
    co_return co_await repeat_answer(state, account_id, same->job);
  if (auto* clash = std::get_if<AdmissionConflict>(&*admitted)) co_return conflict_answer(clash->job_id);

  set_media_job_state(job, MediaJobStatus::preparing, 0.05, "Planning the complete music-video timeline");
  json project = {
      {"schema", kMusicProjectRunSchema},
      {"job_id", job.job_id},
      {"status", "queued"},
      {"phase", "Queued for autonomous production"},
      {"plan", plan},
      {"accepted_clips", json::array()},
      {"failed_shot", nullptr},
      {"final", nullptr},
      {"production_request", strip_media_run_controls(request)},
      {"storage", media_project_storage_manifest(roots, job.job_id)},
  };
  co_await server::run_blocking_work(state, [&] {
    persist_media_job(*state.database, account_id, job);
    save_music_video_project(*state.database, roots, account_id, job.job_id, project);
    return true;
  });
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!start_music_video_run(state, executor, RunStart{account_id, job.job_id, request, plan}))
    log::err("[MusicVideo] production of " + job.job_id +
             " was not started: the node is stopping or it already runs");
  co_return json{{"ok", true},
                 {"accepted", true},
                 {"job_id", job.job_id},
                 {"status_url", status_url(job.job_id)},
                 {"job", serialize_media_job_record(job)},
                 {"project", std::move(project)}};
}

}  // namespace sivo::media::music
