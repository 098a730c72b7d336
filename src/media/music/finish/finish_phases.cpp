#include "media/music/finish/finish_phases.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/text.h"
#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/music/plan/shot_plan.h"
#include "media/music/render/delivery.h"
#include "media/music/render/final_review.h"
#include "media/music/render/video_project_render.h"
#include "media/music/shots/run_preparation.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The hold of a review that could not be completed: the job failed, the master kept unpublished.
asio::awaitable<PhaseResult> hold_master(RunContext& ctx, std::string message) {
  std::optional<std::string> phase = message;
  json held = json::object();
  held["status"] = "review_failed";
  held["final"] = nullptr;
  co_return co_await ctx.fail(std::move(message), std::move(phase), std::move(held));
}

}  // namespace

asio::awaitable<PhaseResult> edit_final_master(RunContext& ctx) {
  const json::json_pointer song_at("/sources/song");
  const std::string song = ctx.record.contains(song_at) && ctx.record.at(song_at).is_string()
                               ? ctx.record.at(song_at).get<std::string>()
                               : "";
  const LayeredEnv env = media_env(ctx.state);
  // The target's size, or its shape at the largest height the edit is cut at, each side even.
  const TargetResolution target = resolve_target_resolution(ctx.request);
  const int64_t height = std::min<int64_t>(target.height, env::integer(env, "SIVO_MUSIC_EDIT_MAX_HEIGHT")) / 2 * 2;
  const int64_t width = (target.width * height / target.height) / 2 * 2;
  const auto frame_rate = static_cast<uint32_t>(env::integer(env, "SIVO_MUSIC_EDIT_FRAME_RATE"));
  const json request = final_edit_request(ctx.edit_list, song, static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), frame_rate, ctx.job_id);
  Result<json> rendered = co_await server::run_blocking_work(
      ctx.state, [&] { return render_video_project(request, ctx.roots, env, ctx.cancel); });
  if (!rendered) {
    std::string message = "Final edit failed: " + rendered.error().message;
    co_return co_await ctx.fail(std::move(message));
  }
  const auto path = media_result_file_path(*rendered, ctx.roots);
  if (!path) {
    std::string message = "Final edit returned no exact output path";
    std::optional<std::string> phase = std::string("Final edit returned no exact output");
    co_return co_await ctx.fail(std::move(message), std::move(phase));
  }
  Result<MediaGeometry> probe =
      co_await server::run_blocking_work(ctx.state, [&] { return probe_media_with_ffprobe(*path, env); });
  if (!probe) {
    std::string message = "Final master validation failed: " + probe.error().message;
    co_return co_await ctx.fail(std::move(message));
  }
  if (auto failure = song_lock_failure(ctx.record, *probe)) {
    std::string message = std::move(*failure);
    co_return co_await ctx.fail(std::move(message));
  }
  std::string reviewing = "Sivo is reviewing the complete edit as one work before publication";
  co_await ctx.progress(MediaJobStatus::verifying, 0.96, std::move(reviewing));
  ctx.record["status"] = "verifying";
  ctx.record["phase"] =
      "Reviewing the complete edit for repetition, relevance, continuity and editorial quality";
  const auto project = ctx.project_dir();
  if (!project) {
    std::string message = fmt::format("Invalid music-video project id: {}", ctx.job_id);
    co_return co_await ctx.fail(std::move(message));
  }
  Result<fs::path> candidate = co_await archive_project_asset(ctx, ctx.job_id, *path, "review", "unpublished-candidate");
  if (!candidate) {
    std::string message = candidate.error().message;
    co_return co_await ctx.fail(std::move(message));
  }
  ctx.final_render_path = *path;
  ctx.final_render = *rendered;
  ctx.final_probe = *probe;
  ctx.record["final_candidate"] =
      json{{"path", candidate->string()},  {"published", false},      {"duration", probe->duration_seconds},
           {"width", probe->width},        {"height", probe->height}, {"frame_rate", probe->fps},
           {"has_audio", probe->has_audio}};
  co_await ctx.save();
  co_return PhaseResult::Continue;
}

asio::awaitable<PhaseResult> review_whole_work(RunContext& ctx) {
  const std::string brief = review_brief(ctx.request, ctx.record);
  const auto project = ctx.project_dir();
  if (!project) {
    std::string message = fmt::format(
        "Final master held because Sivo could not produce the required visual proof: Invalid music-video "
        "project "
        "id: {}",
        ctx.job_id);
    co_return co_await hold_master(ctx, std::move(message));
  }
  const fs::path review = *project / "review";
  const fs::path candidate = ctx.record["final_candidate"].value("path", "");
  const LayeredEnv env = media_env(ctx.state);
  Result<json> proof = co_await server::run_blocking_work(
      ctx.state, [&] { return run_visual_proof(review, candidate, brief, env, ctx.cancel); });
  if (!proof) {
    std::string message = "Final master held because Sivo could not produce the required visual proof: " +
                          proof.error().message;
    co_return co_await hold_master(ctx, std::move(message));
  }
  ctx.record["final_candidate"]["proof"] = *proof;
  co_await ctx.save();

  const uint16_t port = ctx.state.port;
  Result<json> verdict = co_await server::run_blocking_work(
      ctx.state, [&] { return run_whole_video_critic(review, candidate, brief, port, env, ctx.cancel); });
  if (!verdict) {
    std::string message = "Final master held because Sivo could not complete its whole-video review: " +
                          verdict.error().message;
    co_return co_await hold_master(ctx, std::move(message));
  }
  ctx.record["final_candidate"]["whole_video_review"] = *verdict;
  ctx.review_shipped = (*verdict)["ship"].get<bool>();
  co_await ctx.save();
  co_return PhaseResult::Continue;
}

asio::awaitable<PhaseResult> deliver_verified_master(RunContext& ctx) {
  // Only an edit the critic shipped is delivered; a rejected one is the revision's to handle.
  if (!ctx.review_shipped.value_or(false)) {
    std::string message = "Final master held because its whole-video review did not ship it";
    co_return co_await hold_master(ctx, std::move(message));
  }
  const auto project = ctx.project_dir();
  if (!project) {
    std::string message = fmt::format("Invalid music-video project id: {}", ctx.job_id);
    co_return co_await ctx.fail(std::move(message));
  }
  const fs::path delivery = *project / "delivery";
  Result<fs::path> master = co_await archive_project_asset(ctx, ctx.job_id, ctx.final_render_path, "delivery", "master");
  if (!master) {
    std::string message = master.error().message;
    co_return co_await ctx.fail(std::move(message));
  }
  const LayeredEnv env = media_env(ctx.state);
  const MediaGeometry& probe = ctx.final_probe;
  Result<json> preview = co_await server::run_blocking_work(ctx.state, [&] {
    return encode_phone_preview(delivery, *master, probe.width, probe.height, ctx.job_id, env, ctx.cancel);
  });
  if (!preview)
    ctx.record["delivery_warning"] =
        "The verified master is published, but its low-bandwidth phone preview could not be encoded: " +
        preview.error().message;
  Result<std::optional<json>> shared = co_await server::run_blocking_work(ctx.state, [&] {
    return export_verified_master(ctx.request, ctx.record["final_candidate"], delivery, *master, ctx.job_id,
                                  *ctx.state.auth.clock, env);
  });
  if (!shared)
    ctx.record["delivery_warning"] =
        "The verified master remains safely published inside Sivo, but shared-folder export failed: " +
        shared.error().message;

  DeliveredMaster d;
  d.master_path = *master;
  d.master_url = delivery_url(ctx.job_id, master->filename().string());
  d.source_render_path = ctx.final_render_path;
  if (auto url = ctx.final_render.find("url"); url != ctx.final_render.end()) d.source_render_url = *url;
  d.duration = probe.duration_seconds;
  d.width = probe.width;
  d.height = probe.height;
  d.frame_rate = probe.fps;
  d.has_audio = probe.has_audio;
  d.whole_video_review = ctx.record["final_candidate"]["whole_video_review"];
  d.phone_preview = preview ? *preview : json(nullptr);
  d.shared_export = shared && *shared ? **shared : json(nullptr);
  d.sequence = ctx.final_render;
  ctx.delivered = std::move(d);
  co_return PhaseResult::Continue;
}

}  // namespace sivo::media::music
