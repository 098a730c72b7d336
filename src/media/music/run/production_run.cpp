#include "media/music/run/production_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/jobs/media_job_store.h"
#include "media/jobs/run_controls.h"
#include "media/music/finish/finish_phases.h"
#include "media/music/plan/authored_prompts.h"
#include "media/music/project/music_project.h"
#include "media/music/revise/revision_phase.h"
#include "media/music/run/run_registry.h"
#include "media/music/shots/gated_shot_review.h"
#include "media/music/shots/run_preparation.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::milliseconds kContinuationDelay{350};
constexpr std::string_view kNoShotsMessage = "The music-video plan has no shots to render";
constexpr std::string_view kNoMasterMessage =
    "No verified delivery master was produced, so nothing was published";
constexpr std::string_view kEditingPhase = "Editing accepted shots to the original song";

// A JSON value that is a whole number from 0 up, as an unsigned index.
std::optional<uint32_t> unsigned_index(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n >= 0 && n <= int64_t{UINT32_MAX}) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

// The shot indices the record's accepted clips name (entries without a whole-number index skipped).
std::set<uint32_t> shots_with_clips(const json& record) {
  std::set<uint32_t> indices;
  auto clips = record.find("accepted_clips");
  if (clips == record.end() || !clips->is_array()) return indices;
  for (const json& clip : *clips) {
    if (!clip.is_object()) continue;
    if (auto index = clip.find("shot_index"); index != clip.end())
      if (auto i = unsigned_index(*index)) indices.insert(*i);
  }
  return indices;
}

double number_or(const json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

}  // namespace

asio::awaitable<void> run_music_video_production(server::AppState& state, RunStart start,
                                                 std::shared_ptr<CancelToken> cancel) {
  RunContext ctx(state, std::move(start), std::move(cancel));
  RenderLockWait wait;
  wait.cancel = ctx.cancel;
  auto lease = co_await acquire_held_media_render_lock(media_env(state), std::move(wait));
  if (!lease) {
    // The job alone is failed: the lock could not be had, and the record is not this run's to write.
    co_await ctx.fail_job(lease.error().message);
    co_return;
  }
  // A stop while waiting: the job stays open, and the node that starts next finds it interrupted.
  if (!*lease) co_return;
  ctx.lease = std::move(**lease);

  // The phases in their order; each runs to its end, and an ended run (failed, handed over or
  // published) releases the lock as the context goes.
  if (co_await set_up_run_record(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await apply_revisions_and_resume(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await write_authored_shot_prompts(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await preflight_identity_references(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await prepare_run_sources(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await verify_clip_provenance(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  {
    GatedShotReview review;
    if (co_await render_missing_shots(ctx, review, run_take_generator(ctx)) == PhaseResult::Ended || ctx.cancelled())
      co_return;
  }

  if (co_await continue_or_hand_off(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;

  if (co_await edit_final_master(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await review_whole_work(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await revise_rejected_master(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;
  if (co_await deliver_verified_master(ctx) == PhaseResult::Ended || ctx.cancelled()) co_return;

  co_await publish_verified_master(ctx);
}

asio::awaitable<PhaseResult> set_up_run_record(RunContext& ctx) {
  if (!music_video_project_dir(ctx.roots, ctx.job_id)) {
    std::string message = fmt::format("Invalid music-video project id: {}", ctx.job_id);
    co_return co_await ctx.fail(std::move(message));
  }
  ctx.resume = false;
  if (ctx.request.is_object())
    if (auto r = ctx.request.find("resume_existing"); r != ctx.request.end())
      ctx.resume = r->is_boolean() && r->get<bool>();
  ctx.revision_set.clear();
  if (ctx.request.is_object())
    if (auto list = ctx.request.find("revision_shot_indices"); list != ctx.request.end() && list->is_array())
      for (const json& v : *list)
        if (auto i = unsigned_index(v)) ctx.revision_set.insert(*i);

  if (!ctx.resume) {
    ctx.record = json{{"schema", kMusicProjectRunSchema},
                      {"job_id", ctx.job_id},
                      {"plan", ctx.plan},
                      {"director_frames", json::array()},
                      {"accepted_clips", json::array()},
                      {"production_request", strip_media_run_controls(ctx.request)}};
  } else {
    MusicProjectRead read = co_await server::run_blocking_work(
        ctx.state, [&] { return read_music_video_project(*ctx.state.database, ctx.account_id, ctx.job_id); });
    if (read.unreadable() || (read.document && !read.document->is_object() && !read.document->is_null())) {
      // Resuming from nothing would render the whole song again on top of a record nobody can
      // read; the job fails and the stored row stays for diagnosis.
      std::string message = fmt::format(
          "The stored music-video project {} could not be read, so its production cannot resume", ctx.job_id);
      co_await ctx.fail_job(std::move(message));
      ctx.lease.release();
      co_return PhaseResult::Ended;
    }
    ctx.record = read.document && read.document->is_object() ? std::move(*read.document) : json::object();
    if (auto stored = ctx.record.find("production_request");
        stored != ctx.record.end() && stored->is_object() && ctx.request.is_object())
      for (auto& [key, value] : stored->items())
        if (!ctx.request.contains(key)) ctx.request[key] = value;
    // The request as this run reads it is the one a later restart resumes with: a revision pass's
    // count or a revise's retries would otherwise fall back to the first run's request.
    if (ctx.request.is_object()) ctx.record["production_request"] = strip_media_run_controls(ctx.request);
    // Every later step appends to this list; a record written before it existed gets one.
    if (auto clips = ctx.record.find("accepted_clips"); clips == ctx.record.end() || !clips->is_array())
      ctx.record["accepted_clips"] = json::array();
  }
  ctx.record["status"] = "generating";
  ctx.record["phase"] =
      ctx.resume ? "Applying Sivo director revisions in place" : "Preparing autonomous shot production";
  ctx.record["failed_shot"] = nullptr;
  ctx.record["final"] = nullptr;
  ctx.record["storage"] = media_project_storage_manifest(ctx.roots, ctx.job_id);
  ctx.record["production_mode"] = "continuous_direct_video";
  // A plan without shots would hand over to successor after successor without rendering anything.
  if (ctx.shots().empty()) {
    std::string message(kNoShotsMessage);
    co_return co_await ctx.fail(std::move(message));
  }
  co_return PhaseResult::Continue;
}

json successor_production_request(const json& current, const json& next) {
  json merged = next.is_object() ? next : json::object();
  if (current.is_object())
    for (auto& [key, value] : current.items())
      if (!merged.contains(key)) merged[key] = value;
  return strip_media_run_controls(merged);
}

json continuation_request(const RunContext& ctx) {
  const json empty = json::object();
  const json& sources =
      ctx.record.is_object() && ctx.record.contains("sources") && ctx.record["sources"].is_object()
          ? ctx.record["sources"]
          : empty;
  json references = json::array();
  if (auto refs = sources.find("identity_references"); refs != sources.end() && refs->is_array())
    for (const json& r : *refs)
      if (r.is_string()) references.push_back(r);
  json song = nullptr;
  if (auto s = sources.find("song"); s != sources.end() && s->is_string()) song = *s;
  return json{{"audio_path", std::move(song)},
              {"identity_reference_paths", std::move(references)},
              {"resume_existing", true},
              {"revision_shot_indices", json::array()},
              {"enhance_clips", ctx.settings.enhance_clips},
              {"max_retries_per_shot", ctx.settings.max_retries_per_shot},
              {"rolling_batch_size", ctx.settings.rolling_batch_size},
              {"generate_storyboard", false},
              {"restore_operator_after_media", true}};
}

asio::awaitable<PhaseResult> continue_or_hand_off(RunContext& ctx) {
  const json& shots = ctx.shots();
  const size_t n = std::max<size_t>(shots.size(), 1);
  // Distinct shots of the plan with a clip: a repeated clip, or one of a shot the plan no longer
  // has, covers nothing.
  const std::set<uint32_t> have = shots_with_clips(ctx.record);
  const size_t c = static_cast<size_t>(
      std::count_if(have.begin(), have.end(), [&](uint32_t i) { return i < shots.size(); }));
  if (c < n) {
    if (ctx.accepted_this_run == 0) {
      // Nothing was rendered in this batch, and a successor would find the same state again.
      size_t missing = 0;
      while (missing < shots.size() && have.contains(static_cast<uint32_t>(missing))) ++missing;
      const json& shot = missing < shots.size() ? shots[missing] : json();
      const std::string shot_id = shot.is_object() && shot.contains("shot_id") && shot["shot_id"].is_string()
                                      ? shot["shot_id"].get<std::string>()
                                      : fmt::format("shot_{}", missing + 1);
      const std::string message = fmt::format(
          "Autonomous production made no progress: {} has no accepted clip and this batch accepted none",
          shot_id);
      json extra{{"failed_shot", {{"shot_index", missing}, {"shot_id", shot_id}, {"error", message}}}};
      co_return co_await ctx.fail(message, std::nullopt, std::move(extra));
    }
    double verified = 0;
    for (size_t i = 0; i < c && i < shots.size(); ++i)
      verified += shots[i].is_object() ? number_or(shots[i].value("duration", json()), 0) : 0;
    const json& plan = ctx.record.contains("plan") ? ctx.record["plan"] : json();
    const double total =
        plan.is_object() ? number_or(plan.value("duration_seconds", json()), verified) : verified;
    const std::string phase = fmt::format("Continuous master — {:.1f}s of {:.1f}s verified", verified, total);
    ctx.record["status"] = "generating";
    ctx.record["phase"] = phase;
    ctx.record["failed_shot"] = nullptr;
    co_await ctx.save();
    const float progress =
        std::clamp(0.08f + 0.78f * static_cast<float>(c) / static_cast<float>(n), 0.08f, 0.86f);
    co_await ctx.progress(MediaJobStatus::generating, progress, phase);

    json next = continuation_request(ctx);
    co_await schedule_successor(ctx, kContinuationDelay, std::move(next), ctx.plan);
    ctx.lease.release();
    co_return PhaseResult::Ended;
  }
  const std::string phase(kEditingPhase);
  co_await ctx.progress(MediaJobStatus::encoding, 0.90, phase);
  ctx.record["phase"] = phase;
  co_await ctx.save();
  co_return PhaseResult::Continue;
}

asio::awaitable<PhaseResult> publish_verified_master(RunContext& ctx) {
  if (!ctx.delivered) {
    std::string message(kNoMasterMessage);
    co_return co_await ctx.fail(std::move(message));
  }
  const DeliveredMaster& d = *ctx.delivered;
  const json result{{"path", d.master_path.string()}, {"url", d.master_url}};
  Result<MediaArtifact> artifact =
      co_await server::run_blocking_work(ctx.state, [&]() -> Result<MediaArtifact> {
        MediaJobRecord job =
            load_media_job_record(*ctx.state.database, ctx.account_id, ctx.job_id).value_or(MediaJobRecord{});
        job.media_type = "video";
        return exact_media_artifact_from_result(job, result, ctx.roots);
      });
  if (!artifact) {
    std::string phase = fmt::format("Verified project master could not be correlated to its media job: {}",
                                    artifact.error().message);
    json extra{{"final", nullptr}};
    co_return co_await ctx.fail(artifact.error().message, std::move(phase), std::move(extra));
  }
  // The master is served from the project's delivery folder, not the media outputs folder.
  artifact->url = d.master_url;
  json source_render{{"path", d.source_render_path.string()},
                     {"url", d.source_render_url},
                     {"role", "renderer_source_before_project_publication"}};
  json proof = nullptr;
  if (auto fc = ctx.record.find("final_candidate"); fc != ctx.record.end() && fc->is_object())
    if (auto p = fc->find("proof"); p != fc->end()) proof = *p;
  ctx.record["status"] = "completed";
  ctx.record["phase"] = "Final master verified and published";
  ctx.record["final"] = json{{"path", d.master_path.string()},
                             {"url", d.master_url},
                             {"duration", d.duration},
                             {"width", d.width},
                             {"height", d.height},
                             {"frame_rate", d.frame_rate},
                             {"has_audio", d.has_audio},
                             {"project_master_path", d.master_path.string()},
                             {"source_render", std::move(source_render)},
                             {"proof", std::move(proof)},
                             {"whole_video_review", d.whole_video_review},
                             {"all_quality_gates_passed", true},
                             {"device_delivery",
                              {{"master",
                                {{"path", d.master_path.string()},
                                 {"url", d.master_url},
                                 {"width", d.width},
                                 {"height", d.height},
                                 {"role", "verified_master"}}},
                               {"phone_preview", d.phone_preview},
                               {"shared_export", d.shared_export}}},
                             {"sequence", d.sequence}};
  if (!ctx.record.contains("final_candidate") || !ctx.record["final_candidate"].is_object())
    ctx.record["final_candidate"] = json::object();
  ctx.record["final_candidate"]["published"] = true;
  co_await ctx.save();
  MediaProbe probe;
  probe.status = ProbeStatus::decoded;
  probe.detail = "read by the media probe before publication";
  probe.width = d.width;
  probe.height = d.height;
  probe.duration_seconds = d.duration;
  probe.fps = d.frame_rate;
  probe.has_audio = d.has_audio;
  co_await server::run_blocking_work(ctx.state, [&] {
    if (auto job = load_media_job_record(*ctx.state.database, ctx.account_id, ctx.job_id)) {
      complete_media_job(*job, std::string("sivo_music_video_autopilot"), *artifact, probe);
      persist_media_job(*ctx.state.database, ctx.account_id, *job);
    }
    return 0;
  });
  ctx.lease.release();
  co_return PhaseResult::Ended;
}

}  // namespace sivo::media::music
