// The compiled-in catalogue of the local video routes this node can offer: which engine runs
// each, the model files it needs, the smallest machine it is offered on, its output limits and
// sampling defaults, what it can condition on, and an honest note on its quality.
#pragma once

#include <nlohmann/json.hpp>

#include "core/env.h"

namespace sivo::media {

// The nine rows, in their fixed order, built anew on each call. The `runtime_ready` of rows 4, 5
// and 6 is whether the MobileWan, Stand-In and Wan2.2-Animate runtimes are installed at the moment
// of the call.
// Repositories the catalogue names by file alone live under the image pack owner's account.
nlohmann::json builtin_video_engine_catalog(const Env& env = ProcessEnv::instance());

}  // namespace sivo::media
