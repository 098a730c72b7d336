// The run's answer to a whole-work review that does not ship: a revision run of the same job one
// second later, registered before this run ends, or the master held and the job failed once the
// passes are spent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "media/music/run/run_context.h"

namespace sivo::media::music {

// Reads the review receipt the run stored at /final_candidate/whole_video_review; a run without
// one, or whose review ships, goes on (Continue).
boost::asio::awaitable<PhaseResult> revise_rejected_master(RunContext& ctx);

}  // namespace sivo::media::music
