// The shot texts the video generators are given, rewritten from the plan before anything renders:
// a generic direction becomes an authored lyric-metaphor scene, the same action staged again
// becomes a consequence, insert or reaction shot instead, and each shot gets its camera and
// composition directives, its performer decision and its prompt from fixed clauses. Running it
// again on a stored plan gives the same texts from the stored directions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "media/music/run/run_context.h"

namespace sivo::media::music {

// Rewrites every shot object of `shots` (the plan's "shots" array) in place, in plan order.
void author_shot_prompts(nlohmann::json& shots);

// The run's phase: the record's "/plan/shots" rewritten, then the record saved. Every run does it,
// fresh or resumed, before its shots render.
boost::asio::awaitable<PhaseResult> write_authored_shot_prompts(RunContext& ctx);

}  // namespace sivo::media::music
