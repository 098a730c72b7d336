#include "media/music/gates/take_review.h"

#include <fmt/format.h>

#include "core/env_overrides.h"
#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/music/gates/accepted_shot.h"
#include "media/music/gates/boundary_gate.h"
#include "media/music/gates/live_master.h"
#include "media/ops/media_tool.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string shot_id_of(const TakeShot& shot) {
  const auto it = shot.shot.is_object() ? shot.shot.find("shot_id") : shot.shot.end();
  return it != shot.shot.end() && it->is_string() ? it->get<std::string>()
                                                  : fmt::format("shot_{:03}", shot.shot_index + 1);
}

TakeVerdict after_review(const ShotTakes& takes) {
  return takes.candidates.size() >= std::max<uint32_t>(takes.candidate_target, 1) ? TakeVerdict::choose_accepted
                                                                                  : TakeVerdict::next_take;
}

}  // namespace

boost::asio::awaitable<TakeVerdict> review_take(RunContext& ctx, ShotTakes& takes, const TakeShot& shot,
                                                uint32_t take_index, int64_t seed, json result,
                                                ProjectArchive archive) {
  json attempt = attempt_record(take_index, seed, result);
  const auto reviewed = [&]() -> boost::asio::awaitable<TakeVerdict> {
    end_take_reviewed(ctx.record, takes, std::move(attempt));
    co_await ctx.save();
    co_return after_review(takes);
  };
  if (result.is_object() && result.contains("error")) co_return co_await reviewed();
  // Only a file inside the media folders is an artifact of this run: the generator's answer is not
  // trusted to name any other path.
  std::optional<fs::path> clip = media_result_file_path(result, ctx.roots);
  if (clip) clip = resolve_media_file_path(clip->string(), ctx.roots);
  if (!clip) {
    attempt["error"] = kNoArtifact;
    co_return co_await reviewed();
  }
  const LayeredEnv env = media_env(ctx.state);
  // Every gate hands the clip to ffmpeg: only a plain video file may reach them, never a playlist
  // or a concat list that would make the reader open other files.
  auto container = co_await server::run_blocking_work(ctx.state, [&] { return probe_media_container(*clip, env); });
  if (!container || !is_plain_video_container(container->first)) {
    attempt["error"] = fmt::format("Generation returned a file that is not a plain video: {}",
                                   container ? container->first : container.error().message);
    co_return co_await reviewed();
  }
  const std::string shot_id = shot_id_of(shot);
  set_active_clip_candidate(ctx.record, shot.shot_index, shot_id, take_index + 1, *clip);
  co_await ctx.save();

  if (shot_continues_previous(shot.shot_index, shot.shot) && shot.continuity_frame) {
    const std::optional<fs::path> frame = resolve_media_file_path(shot.continuity_frame->string(), ctx.roots);
    Result<json> boundary = fail("The continuity frame lies outside the media folders");
    if (frame)
      boundary = co_await server::run_blocking_work(
          ctx.state, [&] { return run_continuation_boundary_gate(*frame, *clip, env); });
    if (!boundary) {
      end_take_early(ctx.record, takes, std::move(attempt), "continuity_boundary", boundary.error().message);
      co_await ctx.save();
      co_return TakeVerdict::next_take;
    }
    attempt["continuity_boundary"] = std::move(*boundary);
  }

  TakeGateKit kit;
  kit.vision = node_vision_lane(ctx.state);
  kit.env = &env;
  kit.roots = ctx.roots;
  kit.cancel = ctx.cancel;
  kit.archive = std::move(archive);
  TakeGateShot gates = shot.gates;
  gates.shot_id = shot_id;
  gates.take_number = take_index + 1;
  gates.enhance_clips = ctx.settings.enhance_clips;
  TakeGateOutcome outcome = co_await run_take_gates(kit, gates, *clip, attempt);
  switch (outcome.kind) {
    case TakeGateOutcome::Kind::rejected_early:
      end_take_early(ctx.record, takes, std::move(attempt), "human_presence_quality", outcome.message);
      co_await ctx.save();
      co_return TakeVerdict::next_take;
    case TakeGateOutcome::Kind::archive_failed:
      end_take_unarchived(ctx.record, takes, std::move(attempt));
      co_await ctx.save();
      co_return TakeVerdict::next_take;
    case TakeGateOutcome::Kind::rejected_reviewed:
      break;
    case TakeGateOutcome::Kind::passed:
      takes.candidates.push_back(TakeCandidate{take_index + 1, result, outcome.take->clip, outcome.take->motion,
                                               outcome.take->identity, outcome.take->semantic, outcome.take->score});
      break;
  }
  co_return co_await reviewed();
}

boost::asio::awaitable<PhaseResult> accept_shot(RunContext& ctx, ShotTakes& takes, const TakeShot& shot,
                                                const TakeCandidate& chosen, json& edit_list,
                                                ProjectArchive archive) {
  const std::string shot_id = shot_id_of(shot);
  Result<fs::path> archived = fail("No project archive for the accepted clip");
  if (archive) archived = co_await archive(chosen.clip, "clips", shot_id);
  if (!archived) {
    takes.attempts = json::array();
    takes.candidates.clear();
    json extra{{"failed_shot",
                {{"shot_index", shot.shot_index},
                 {"shot_id", shot_id},
                 {"reason", "Accepted clip could not be archived into its reusable project folder"}}}};
    co_return co_await ctx.fail(archived.error().message, std::nullopt, std::move(extra));
  }
  AcceptedShot accepted;
  accepted.shot_index = shot.shot_index;
  accepted.shot = shot.shot;
  if (!accepted.shot.contains("shot_id")) accepted.shot["shot_id"] = shot_id;
  accepted.clip = chosen.clip;
  accepted.archived = *archived;
  accepted.result = chosen.result;
  accepted.motion = chosen.motion;
  accepted.identity = chosen.identity;
  accepted.semantic = chosen.semantic;
  accepted.score = chosen.score;
  accepted.candidate_target = takes.candidate_target;
  accepted.identity_required = shot.gates.identity_required;
  accepted.project_id = ctx.job_id;
  accepted.attempts = takes.attempts;
  record_accepted_shot(ctx.record, edit_list, accepted);
  takes.attempts = json::array();
  takes.candidates.clear();
  ++ctx.accepted_this_run;
  co_await update_live_master(ctx, edit_list);
  co_return PhaseResult::Continue;
}

boost::asio::awaitable<void> update_live_master(RunContext& ctx, const json& edit_list) {
  const std::optional<fs::path> project = ctx.project_dir();
  const json* song = nullptr;
  if (const auto sources = ctx.record.find("sources"); sources != ctx.record.end() && sources->is_object())
    if (const auto it = sources->find("song"); it != sources->end() && it->is_string()) song = &*it;
  const LayeredEnv env = media_env(ctx.state);
  Result<json> outcome = fail(fmt::format("Invalid music-video project id: {}", ctx.job_id));
  if (project) {
    const fs::path song_path = song ? fs::path(song->get<std::string>()) : fs::path();
    outcome = co_await server::run_blocking_work(
        ctx.state, [&] { return build_live_master(*project, edit_list, song_path, ctx.roots, env); });
  }
  record_live_master(ctx.record, outcome);
  co_await ctx.save();
}

}  // namespace sivo::media::music
