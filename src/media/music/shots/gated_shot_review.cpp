#include "media/music/shots/gated_shot_review.h"

#include "core/json_member.h"
#include "media/music/shots/run_preparation.h"

namespace sivo::media::music {

namespace asio = boost::asio;
using nlohmann::json;

void GatedShotReview::begin_shot(RunContext& ctx, const ShotSetup& s) {
  takes_ = ShotTakes{};
  takes_.candidate_target = s.candidate_target;
  shot_ = TakeShot{};
  shot_.shot_index = static_cast<uint32_t>(s.index);
  shot_.shot = s.index < ctx.shots().size() ? ctx.shots()[s.index] : json::object();
  if (s.continues_previous) shot_.continuity_frame = s.first_frame;
  shot_.gates = TakeGateShot{.shot_id = s.shot_id,
                             .lyric = text_member_or(shot_.shot, "lyric"),
                             .visual_direction = s.visual_direction,
                             .camera_execution = s.camera_directive,
                             .camera_moving = s.camera_moving,
                             .people_allowed = s.people_allowed,
                             .identity_required = s.identity_required,
                             .identity_references = ctx.identity_anchors,
                             .enhance_clips = ctx.settings.enhance_clips,
                             .take_number = 1};
}

asio::awaitable<bool> GatedShotReview::review_take(RunContext& ctx, const ShotSetup&, uint32_t take, int64_t seed,
                                                   json result) {
  shot_.gates.take_number = take + 1;
  co_return co_await music::review_take(ctx, takes_, shot_, take, seed, std::move(result),
                                        run_project_archive(ctx)) == TakeVerdict::choose_accepted;
}

asio::awaitable<PhaseResult> GatedShotReview::accept_best_take(RunContext& ctx, const ShotSetup&) {
  const auto best = best_candidate(takes_.candidates);
  if (!best) co_return co_await ctx.fail("No passing take of " + shot_.gates.shot_id + " could be accepted");
  co_return co_await accept_shot(ctx, takes_, shot_, takes_.candidates[*best], ctx.edit_list,
                                 run_project_archive(ctx));
}

}  // namespace sivo::media::music
