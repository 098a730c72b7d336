#include "media/music/revise/revision_phase.h"

#include <chrono>

#include "media/jobs/media_job_store.h"
#include "media/music/revise/autonomous_revision.h"
#include "media/music/run/run_registry.h"
#include "server/app_state.h"

namespace sivo::media::music {

boost::asio::awaitable<PhaseResult> revise_rejected_master(RunContext& ctx) {
  const nlohmann::json::json_pointer at("/final_candidate/whole_video_review");
  if (!ctx.record.contains(at)) co_return PhaseResult::Continue;
  const nlohmann::json& receipt = ctx.record.at(at);
  // Only a review that decided against shipping is answered here; a shipped one goes on to delivery.
  if (!receipt.is_object() || receipt.value("ship", nlohmann::json()) != nlohmann::json(false))
    co_return PhaseResult::Continue;
  const AutonomousRevision revision = plan_autonomous_revision(receipt, ctx.record, ctx.request);
  if (!revision.revise) {
    // The master is held: the record says the review failed, then the job fails with why (in that
    // order, so a failed job is never read beside a project that does not say so yet).
    ctx.record["status"] = "review_failed";
    ctx.record["phase"] = revision.message;
    ctx.record["final"] = nullptr;
    co_await ctx.save();
    co_await ctx.fail_job(revision.message);
    co_return PhaseResult::Ended;
  }
  ctx.record["status"] = "revising";
  ctx.record["phase"] = revision.message;
  ctx.record["final"] = nullptr;
  ctx.record["autonomous_revision"] = autonomous_revision_entry(revision);
  co_await ctx.save();
  co_await ctx.progress(MediaJobStatus::preparing, 0.08, revision.message);
  // The revision run continues this job with the same account; it is registered before this run
  // lets go of the lock, so no read of the project sees a gap and starts a second chain.
  co_await schedule_successor(ctx, std::chrono::seconds(1), revision.request, ctx.record.value("plan", nlohmann::json()));
  co_return PhaseResult::Ended;
}

}  // namespace sivo::media::music
