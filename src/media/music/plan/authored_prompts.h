// The shot texts the video generators are given, rewritten from the plan before anything renders:
// a generic direction becomes an authored lyric-metaphor scene, the same action staged again
// becomes a consequence, insert or reaction shot instead, and each shot gets its camera and
// composition directives, its performer decision and its prompt from fixed clauses. Running it
// again on a stored plan gives the same texts from the stored directions.
#pragma once

#include <nlohmann/json.hpp>

namespace sivo::media::music {

// Rewrites every shot object of `shots` (the plan's "shots" array) in place, in plan order.
void author_shot_prompts(nlohmann::json& shots);

}  // namespace sivo::media::music
