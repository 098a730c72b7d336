#include "media/music/shots/shot_loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/music/shots/continuity_frame.h"
#include "media/video/external_video.h"
#include "media/video/native_video_plan.h"
#include "media/video/video_job.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct RunFrames final : DirectorFrameLookup {
  const std::map<std::string, fs::path>& frames;
  explicit RunFrames(const std::map<std::string, fs::path>& f) : frames(f) {}
  std::optional<fs::path> frame_of(const std::string& id) const override {
    const auto it = frames.find(id);
    if (it == frames.end()) return std::nullopt;
    return it->second;
  }
};

// The clip an accepted entry of the shot names: its project copy, else its path.
std::optional<std::string> accepted_clip_of(const json& record, size_t index) {
  if (!record.is_object() || !record.contains("accepted_clips") || !record["accepted_clips"].is_array())
    return std::nullopt;
  for (const json& clip : record["accepted_clips"]) {
    if (!clip.is_object() || !clip.contains("shot_index") || json_unsigned(clip["shot_index"]) != index)
      continue;
    for (const char* key : {"project_path", "path"})
      if (clip.contains(key) && clip[key].is_string()) return clip[key].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

json shot_failure_keys(size_t index, const std::string& shot_id, json attempts) {
  return json{{"failed_shot",
               {{"shot_index", index},
                {"shot_id", shot_id},
                {"reason", "No attempt passed every mandatory quality gate"},
                {"attempts", std::move(attempts)}}}};
}

}  // namespace

TakeGenerator run_take_generator(RunContext& ctx) {
  return [&ctx](json request) -> asio::awaitable<json> {
    co_return co_await generate_video_with_vram_swap(ctx.state, ctx.account_id, std::move(request), ctx.lease,
                                                     ctx.cancel);
  };
}

EngineReadiness video_engine_readiness(RunContext& ctx) {
  const LayeredEnv env = media_env(ctx.state);
  EngineReadiness ready;
  ready.mobilewan_ready = mobilewan_runtime_ready(env);
  ready.ltx_distilled = ltx_distilled_lora_present(media_model_dirs(ctx.state));
  std::error_code ec;
  ready.standin_distilled =
      fs::is_directory(standin_root(env) / "checkpoints/Wan2.2/t2v-bf16-distill/high_noise_model", ec);
  return ready;
}

asio::awaitable<json> render_take(RunContext& ctx, const TakeGenerator& generate, TakeRoute route,
                                  const ShotSetup& shot, const TakeInputs& take,
                                  const EngineReadiness& ready) {
  if (route != TakeRoute::MotionPlate)
    co_return co_await generate(take_generation_request(route, shot, take, ready));
  // Two renders in one take: a generic performer's motion plate, then the performer cast onto it.
  json plate = co_await generate(motion_plate_request(shot, take));
  std::optional<fs::path> plate_file;
  if (!(plate.is_object() && plate.contains("error")))
    plate_file = co_await server::run_blocking_work(ctx.state,
                                                    [&] { return media_result_file_path(plate, ctx.roots); });
  if (auto failed = motion_plate_failure(plate, plate_file)) co_return std::move(*failed);
  json replaced = co_await generate(character_replacement_request(shot, take, *plate_file));
  co_return attach_motion_driver(std::move(replaced), plate);
}

asio::awaitable<PhaseResult> render_missing_shots(RunContext& ctx, ShotReview& review,
                                                  const TakeGenerator& generate) {
  const json shots = ctx.shots();
  const size_t n = std::max<size_t>(shots.size(), 1);
  const uint32_t accepted_before = ctx.accepted_this_run;
  const RunFrames frames(ctx.director_frames);
  for (size_t index = 0; index < shots.size(); ++index) {
    if (ctx.cancelled()) co_return PhaseResult::Ended;
    // A shot whose accepted clip is still on disk is done; a vanished clip is rendered again.
    if (auto existing = accepted_clip_of(ctx.record, index);
        existing && co_await server::run_blocking_work(ctx.state, [&] { return regular_file(*existing); }))
      continue;
    const std::string phase = index == 0 ? "Generating and checking the opening moving footage"
                                         : "Extending and checking the continuous moving master";
    const float progress =
        std::clamp(0.08f + 0.78f * static_cast<float>(index) / static_cast<float>(n), 0.08f, 0.86f);
    co_await ctx.progress(MediaJobStatus::generating, progress, phase);
    ctx.record["phase"] = phase;
    ctx.record["active_shot_index"] = index;
    co_await ctx.save();

    ShotSetup shot = derive_shot_setup(shots, index, ctx.settings.max_retries_per_shot, frames);
    if (shot.continues_previous) {
      const auto previous = accepted_clip_of(ctx.record, index - 1);
      // The previous shot is not filmed yet (a later batch renders it first).
      if (!previous) break;
      const double planned = previous_planned_duration(shots, index, shot.duration);
      const LayeredEnv env = media_env(ctx.state);
      auto frame = co_await server::run_blocking_work(ctx.state, [&] {
        const ContinuityFrameWait settle{env::milliseconds(env, "SIVO_MUSIC_CONTINUITY_SETTLE_MS"),
                                         std::chrono::seconds(20)};
        return extract_shot_continuity_frame(*previous, planned, ctx.roots, env, ctx.cancel, settle);
      });
      if (!frame) {
        if (ctx.cancelled()) co_return PhaseResult::Ended;
        co_return co_await ctx.fail(fmt::format("{} could not continue from the previous moving clip: {}",
                                                shot.shot_id, frame.error().message),
                                    fmt::format("{} could not extract its continuity frame: {}", shot.shot_id,
                                                frame.error().message));
      }
      shot.first_frame = *frame;
    }

    const EngineReadiness ready =
        co_await server::run_blocking_work(ctx.state, [&] { return video_engine_readiness(ctx); });
    const TakeRoute route = choose_take_route(shots[index], shot, ready);
    review.begin_shot(ctx, shot);
    for (uint32_t t = 0; t < shot.takes; ++t) {
      ctx.record["active_shot"] = shot.shot_id;
      ctx.record["active_attempt"] = t + 1;
      ctx.record["phase"] =
          index == 0
              ? fmt::format("Rendering the opening moving footage — quality take {}/{}", t + 1, shot.takes)
              : fmt::format("Extending the continuous moving master — quality take {}/{}", t + 1, shot.takes);
      co_await ctx.save();
      const std::string previous_failure = review.previous_failure();
      TakeInputs take;
      take.take = t;
      take.seed = take_seed(ctx.request, index, t);
      take.retry_note = take_retry_note(shot, t, previous_failure);
      take.prompt = take_prompt(shot, t, previous_failure);
      if (shot.identity_required) take.identity_reference = take_identity_reference(ctx.identity_anchors, t);
      take.anchors = ctx.identity_anchors;
      take.performer_name = request_performer_name(ctx.request);
      take.job_id = ctx.job_id;
      json result = co_await render_take(ctx, generate, route, shot, take, ready);
      if (ctx.cancelled()) co_return PhaseResult::Ended;
      const bool enough = co_await review.review_take(ctx, shot, t, take.seed, std::move(result));
      if (ctx.cancelled()) co_return PhaseResult::Ended;
      if (enough) break;
    }
    if (!review.has_passing_take()) {
      json failed = shot_failure_keys(index, shot.shot_id, review.attempts());
      co_return co_await ctx.fail(fmt::format("{} failed the required motion, identity, semantic, anatomy, "
                                              "or temporal quality gates after {} "
                                              "attempt(s)",
                                              shot.shot_id, shot.takes),
                                  fmt::format("{} failed mandatory quality gates", shot.shot_id),
                                  std::move(failed));
    }
    if (co_await review.accept_best_take(ctx, shot) == PhaseResult::Ended) co_return PhaseResult::Ended;
    if (ctx.accepted_this_run - accepted_before >= ctx.settings.rolling_batch_size) break;
  }
  co_return PhaseResult::Continue;
}

}  // namespace sivo::media::music
