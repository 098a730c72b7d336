// The node's roads for watching a video from chat: the frames described by the local vision lane
// (one request with every frame, in order) and the speech read by the local transcription road.
#pragma once

#include "media/watch/video_watch.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

media::WatchServices node_watch_services(server::AppState& state);

// A watch_video call's arguments (the source from `source`, `url`, `query`, `title` or `video`; an
// integer `moments`; a boolean `keep_frames`) watched with the node's roads: the report cut to
// `transcript_limit` characters of speech, or "Could not watch that video: " and why.
boost::asio::awaitable<std::string> watch_video_report_text(server::AppState& state, nlohmann::json args,
                                                            size_t transcript_limit);

// The vision request for frames sampled in order from a video of the title.
nlohmann::json video_frames_request_body(const std::vector<std::string>& jpeg_frames, std::string_view title);

}  // namespace sivo::chat
