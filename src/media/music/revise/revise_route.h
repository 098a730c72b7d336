// The revision of a stored music-video project: a stopped or failed project (or one whose run
// died) gets the critique's shots rewritten in place and a resumed run that redoes only them. It
// answers at once; the run goes on in the background. The chat calls it as the route does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "media/music/revise/candidate_reuse.h"
#include "media/music/revise/project_report.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

inline constexpr std::string_view kStillActivelyRendering =
    "This music-video project is still actively rendering; wait for the current moving take to finish before "
    "resuming it.";

// The answer: 200 with the accepted revision or an `error`; 400 with an `error` naming them when
// chosen shots lie past the end of the plan; 404 with an empty body when the account has no such
// project. With `candidates`, a critique that names an archived director-frame
// candidate reuses it through those checks.
boost::asio::awaitable<ProjectAnswer> revise_music_video_project(server::AppState& state, int64_t account_id,
                                                                 std::string project_id, nlohmann::json body,
                                                                 const CandidateChecks* candidates = nullptr);

// The node's own checks of a reused candidate: the identity preflight of a still frame, the
// director-frame vision check, the still-frame wording of a direction and the project archive.
CandidateChecks node_candidate_checks(server::AppState& state);

}  // namespace sivo::media::music
