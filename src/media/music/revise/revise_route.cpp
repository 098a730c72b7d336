#include "media/music/revise/revise_route.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "media/image/media_state.h"
#include "media/jobs/media_job_store.h"
#include "media/jobs/render_lock.h"
#include "media/music/plan/director.h"
#include "media/music/plan/shot_direction.h"
#include "media/music/plan/shot_references.h"
#include "media/music/project/music_project.h"
#include "media/music/revise/revise_shots.h"
#include "media/music/run/run_registry.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

ProjectAnswer refusal(std::string error) { return ProjectAnswer{.body = json{{"error", std::move(error)}}}; }

}  // namespace

boost::asio::awaitable<ProjectAnswer> revise_music_video_project(server::AppState& state, int64_t account_id,
                                                                 std::string id, json body,
                                                                 const CandidateChecks* candidates) {
  if (!state.database) co_return ProjectAnswer{.status = 404};
  db::Database& db = *state.database;
  MediaState& media = media_state(state);
  const LayeredEnv env = media_env(state);
  const MediaFolderRoots roots = media_roots(state);

  auto stored = co_await server::run_blocking_work(state, [&] { return load_music_video_project(db, account_id, id); });
  if (!stored || !stored->is_object()) co_return ProjectAnswer{.status = 404};
  json project = std::move(*stored);
  const std::string performer = revision_performer_name(project);
  const bool rebalanced = rebalance_shot_windows(project);

  bool stale = false;
  const json status = project.value("status", json());
  const bool revisable = status == json("generating") || status == json("failed") || status == json("stopped");
  // A run of this node between two batches holds no lock for a moment, and a run that has just
  // failed is still ending; the registry knows both, where the lock probe alone would take the
  // first for a dead run and start a second chain beside it.
  if (revisable && music_run_is_live(state, id)) co_return refusal(std::string(kStillActivelyRendering));
  if (status == json("generating")) {
    auto probe = try_media_render_lock(env, media.renders);
    if (!probe) co_return refusal(probe.error().message);
    if (!*probe) co_return refusal(std::string(kStillActivelyRendering));
    (*probe)->release();
    stale = true;
  } else if (status != json("failed") && status != json("stopped")) {
    co_return refusal("Only a stopped or fail-closed project can be revised in place.");
  }

  const ReviseBody read = read_revise_body(body);
  std::vector<uint32_t> chosen = chosen_revision_shots(read, project, stale);
  if (chosen.empty()) co_return refusal("No failed or selected shots were supplied for revision.");
  // A shot the plan does not have is the caller's mistake, said as such before anything changes;
  // left to the director it would only come back as an incomplete replacement list.
  if (auto past = shots_past_plan_refusal(project, chosen))
    co_return ProjectAnswer{.status = 400, .body = json{{"error", std::move(*past)}}};

  std::optional<bool> performer_flag = read.identity_required;
  if (!performer_flag) performer_flag = performer_flag_from_instruction(read.instruction);
  if (performer_flag)
    for (uint32_t index : chosen)
      if (json* shot = plan_shot(project, index)) (*shot)["identity_required"] = *performer_flag;

  const std::optional<int> candidate = candidates ? requested_candidate_number(read.instruction) : std::nullopt;
  // One replacement visual per chosen shot, in the chosen order.
  std::vector<std::string> revisions;
  if (stale) {
    for (uint32_t index : chosen) {
      const json* shot = plan_shot(project, index);
      const json visual = shot && shot->is_object() ? shot->value("visual_direction", json()) : json();
      revisions.push_back(visual.is_string() ? visual.get<std::string>() : "continue the existing moving scene");
    }
  } else if (!read.accepted_visual_direction.empty()) {
    revisions.assign(chosen.size(), read.accepted_visual_direction);
  } else if (candidate) {
    revisions.assign(chosen.size(), read.instruction);
  } else {
    // The director reads one line per chosen shot of the plan, at the shot's start: its id, whether
    // the performer appears, and its lyric.
    std::vector<TimedLyric> lines;
    for (auto& [start, line] : revision_shot_lines(chosen, shots_of_plan(project).value_or(json::array())))
      lines.push_back(TimedLyric{.time = std::max(0.0, start), .text = std::move(line)});
    const json cues = co_await write_director_cues(state, lines, director_revision_direction(read.instruction));
    if (cues.is_array())
      for (const json& cue : cues)
        if (cue.is_object() && cue.contains("visual") && cue["visual"].is_string()) revisions.push_back(cue["visual"]);
  }
  if (revisions.size() != chosen.size())
    co_return refusal(
        "Sivo could not author a complete replacement shot list from the critique; the existing project was left "
        "unchanged.");

  for (size_t p = 0; p < chosen.size(); ++p) {
    json* shot = plan_shot(project, chosen[p]);
    if (!shot || !shot->is_object()) continue;
    std::string visual = !read.accepted_visual_direction.empty() ? read.accepted_visual_direction : revisions[p];
    if (visual.empty()) visual = "cinematic lyric-directed replacement shot";
    visual = revised_shot_visual(*shot, std::move(visual), performer);
    apply_revised_shot(*shot, visual, read, scene_shows_people(visual));
  }

  if (candidate) {
    const auto folder = music_video_project_dir(roots, id);
    if (auto refused = co_await reuse_archived_candidate(project, chosen, *candidate, read.instruction, folder,
                                                         *candidates))
      co_return refusal(*refused);
  }

  if (read.reuse_existing_frame && !chosen.empty()) {
    if (auto refused = reuse_existing_frames_refusal(project, chosen)) co_return refusal(*refused);
    chosen.clear();  // the approved frames stay; the run renders only what is missing
  }

  queue_revised_project(project);
  const json request = revision_production_request(project, chosen, read.instruction, read.max_retries_per_shot);
  co_await server::run_blocking_work(state, [&] {
    if (auto job = load_media_job_record(db, account_id, id)) {
      // The job is taken up again whatever it ended as: the resumed run continues it.
      job->status = MediaJobStatus::preparing;
      job->progress = 0.06;
      job->phase = "Applying Sivo director revisions in place";
      job->artifact.reset();
      job->error.reset();
      job->updated_at_ms = unix_ms_now();
      job->owner_process = media.process_marker;
      persist_media_job(db, account_id, *job);
    }
    save_music_video_project(db, roots, account_id, id, project);
    return true;
  });
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!start_music_video_run(state, executor,
                             RunStart{.account_id = account_id, .job_id = id, .request = request,
                                      .plan = project.value("plan", json())}))
    log::err("[Sivo] [MusicVideo] " + id + " was queued, but its run did not start: the node is stopping or "
             "another run of it began; a later read of the project resumes it");
  co_return ProjectAnswer{.body = json{{"accepted", true},
                                       {"instruction", read.instruction},
                                       {"job_id", id},
                                       {"ok", true},
                                       {"revised_shot_indices", chosen},
                                       {"status_url", "/api/generate/video/music-project/" + id},
                                       {"windows_rebalanced", rebalanced}}};
}

}  // namespace sivo::media::music
