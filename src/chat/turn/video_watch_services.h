// The node's roads for watching a video from chat: the frames described by the local vision lane
// (one request with every frame, in order) and the speech read by the local transcription road.
#pragma once

#include <chrono>

#include "media/watch/video_watch.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

media::WatchServices node_watch_services(server::AppState& state);

// A watch_video call's arguments (the source from `source`, `url`, `query`, `title` or `video`; an
// integer `moments`; a boolean `keep_frames`) watched with the node's roads: the report cut to
// `transcript_limit` characters of speech, or "Could not watch that video: " and why.
// `workspace`: an operator run's folder, whose files may be watched too.
boost::asio::awaitable<std::string> watch_video_report_text(server::AppState& state, nlohmann::json args,
                                                            size_t transcript_limit,
                                                            std::optional<std::filesystem::path> workspace = {});

// A learn_skill_from_video call's arguments (the source from the first of `source`, `url`, `video`,
// `file`, `path`, `query` that holds text; an integer `moments`, 0 for 6) watched with the node's
// roads, the procedure distilled by the operator's model, and the skill kept as a candidate the
// device owner promotes before any later task reads it. A video seen by no vision model never
// becomes a skill. The tool's answer: what was distilled and where it waits, or "Did not create a
// skill from that video: " and why.
boost::asio::awaitable<std::string> learn_skill_from_video_text(server::AppState& state, nlohmann::json args);

// The candidate skill the operator's lane distils from the request `body` within `limit`: the skill
// text, or the failure with the step it failed at. When that lane is the main lane the request
// first waits its turn on the engine (which takes one prompt per slot) within the limit and holds
// it until the answer is read.
inline constexpr std::chrono::milliseconds kDistillLimit = std::chrono::seconds(180);
boost::asio::awaitable<Result<std::string>> distil_skill_on_operator_lane(
    server::AppState& state, nlohmann::json body, std::chrono::milliseconds limit = kDistillLimit);

// The vision request for frames sampled in order from a video of the title.
nlohmann::json video_frames_request_body(const std::vector<std::string>& jpeg_frames, std::string_view title);

// The description in the vision lane's answer: its first choice's message, trimmed; an answer that
// is not JSON names why, and an empty one says so.
Result<std::string> video_description_from_reply(std::string_view body);

}  // namespace sivo::chat
