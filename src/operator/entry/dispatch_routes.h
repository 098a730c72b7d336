// The immediate routes of the dispatch that finish a run by themselves once the dispatch facts are
// known: learning a skill from a how-to video the request names, and handing a status question
// across several of the app's own systems, or a request to operate the app that is no single fixed
// phrase, whole to the agent kernel. None of them builds anything or asks a model to plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;

// The request asks for a skill to be learned from a video: its lower-cased text holds "skill" and
// one of "learn", "watch", "teach", "from this video", "from the video".
bool asks_to_learn_skill_from_video(std::string_view core_request);

// The video the request names: the first word (trimmed of ()[]<>"'` and commas) that begins with
// "http://" or "https://" as written; else the first such word whose lower-cased form ends with a
// video extension and names an existing regular file, a relative one taken in `folder` (the run's
// build folder, never the node's own working folder), given back as the path that exists. None
// when the request names neither.
std::optional<std::string> find_video_source(std::string_view core_request,
                                             const std::filesystem::path& folder);

// The run's result when one of these routes took the request; none and the dispatch goes on.
boost::asio::awaitable<std::optional<OperatorResult>> immediate_dispatch_routes(
    server::AppState& state, const OperatorServices& services, Run& run);

}  // namespace sivo::operator_
