// Starting a music-video project: the request completed (the song measured and analysed, cues
// written by the director model when it brings none), the shot plan built, everything production
// needs checked, the job admitted once per client request id, the project stored and its
// production run started in the background. The answer comes at once; rendering is followed
// through the job and the project.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

inline constexpr std::string_view kMusicProjectOrigin = "music_video_project";

// The answer of POST /api/generate/video/music-project for `account_id`: an object, with `error`
// on every refusal.
boost::asio::awaitable<nlohmann::json> create_music_video_project(server::AppState& state, int64_t account_id,
                                                                  nlohmann::json request);

}  // namespace sivo::media::music
