// The run's answer to a whole-work review that does not ship: a revision run of the same job one
// second later, registered before this run ends, or the master held and the job failed once the
// passes are spent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "media/music/run/run_context.h"

namespace sivo::media::music {

// `receipt` is the critic's review receipt (its `ship` false).
boost::asio::awaitable<PhaseResult> revise_rejected_master(RunContext& ctx, const nlohmann::json& receipt);

}  // namespace sivo::media::music
