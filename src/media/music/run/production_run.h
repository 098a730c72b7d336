// The production run of a music video: the render lock (waited for, held to the end, released
// however the run ends), the run record's set-up, then the phases in their order, each to its end
// before the next. A phase that cannot go on ends the run through the failure procedure
// (RunContext::fail); a batch that leaves shots to render hands over to a successor run; the run
// that finds every shot covered goes on to the final edit, the review and publication.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "media/music/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

// The whole run; every outcome is written to the media job and the run record. Started only
// through the run registry (start_music_video_run, schedule_successor).
boost::asio::awaitable<void> run_music_video_production(server::AppState& state, RunStart start,
                                                        std::shared_ptr<CancelToken> cancel);

// The phases this frame owns, in the order they run.
// The run record's set-up: resume flag, revision set, fresh or resumed record, the production
// request filled from the stored one, the storage manifest; an unreadable stored record or a plan
// without shots fails the run.
boost::asio::awaitable<PhaseResult> set_up_run_record(RunContext& ctx);
// The end of a batch: a successor run when shots remain (the run then ends), else on to the final
// edit.
boost::asio::awaitable<PhaseResult> continue_or_hand_off(RunContext& ctx);
// The request of the run that continues this one: the archived song and references, resume, no
// revisions, this run's settings, no storyboard, the operator lane restored afterwards.
nlohmann::json continuation_request(const RunContext& ctx);
// What the project stores as its production request when a run hands over to `next`: the keys of
// `next`, the others of the current run's request, without the run controls. A restart after a
// stop in the gap (or during the successor) resumes from it.
nlohmann::json successor_production_request(const nlohmann::json& current, const nlohmann::json& next);
// Binds the delivered master to the job and completes it.
boost::asio::awaitable<PhaseResult> publish_verified_master(RunContext& ctx);

}  // namespace sivo::media::music
