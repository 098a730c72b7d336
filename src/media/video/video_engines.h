// The video engines that run on this node's own tools: keyframe motion (one still animated, or a
// first and last frame joined, by ffmpeg) and mini-SD frame synthesis (identity-locked stills from
// the native image lane, joined by ffmpeg's interpolation); and the native neural engine on the
// media runtime's video job API. Each answers its result object (naming the file by "path") or
// one error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

boost::asio::awaitable<Result<nlohmann::json>> render_keyframe_motion_video(server::AppState& state,
                                                                            const nlohmann::json& request,
                                                                            const std::string& prompt);

// The phone tier's crossfade of the mini-SD anchors: one input chain per anchor, a fade of
// `segment` seconds into each next one, then the clip's frame rate and tone.
std::string mini_sd_crossfade_graph(uint32_t anchors, double segment, uint32_t fps);
// The last `count` non-blank lines of an ffmpeg failure, the last line first, joined by " | ".
std::string last_lines_first(std::string_view text, size_t count);

boost::asio::awaitable<Result<nlohmann::json>> run_mini_sd_video(server::AppState& state,
                                                                 const nlohmann::json& request,
                                                                 const std::string& prompt);

// The native job: submitted, polled to its end (a job that runs past its limit, or whose request
// is cancelled, is cancelled on the runtime too), its AVI checked, re-encoded as MP4 and checked.
// A take of a music-video project (`progress_project_job_id`) publishes the runtime's moving
// previews into that project of `account_id`.
boost::asio::awaitable<Result<nlohmann::json>> generate_native_video(server::AppState& state, int64_t account_id,
                                                                     const nlohmann::json& request,
                                                                     const std::string& prompt,
                                                                     const std::optional<std::string>& model,
                                                                     std::shared_ptr<CancelToken> cancel);

// The MobileWan text-to-video engine: its adapter in the runtime's own Python (killed when the
// job ends), the clip's camera measured by the movement gate against the asked move.
boost::asio::awaitable<Result<nlohmann::json>> generate_mobilewan_video(server::AppState& state,
                                                                       const nlohmann::json& request,
                                                                       const std::string& prompt,
                                                                       std::shared_ptr<CancelToken> cancel);

// The Stand-In identity engine: one adapter run (and at most one face-localized repair when the
// request allows it), the clip accepted only through the visual, movement, identity and editor
// gates, mastered to the delivery size when the plan asks.
boost::asio::awaitable<Result<nlohmann::json>> generate_standin_video(server::AppState& state,
                                                                     const nlohmann::json& request,
                                                                     const std::string& prompt,
                                                                     std::shared_ptr<CancelToken> cancel);

// The Wan2.2-Animate performance engine: the driving video passes the editor gate first, the clip
// the visual, probe, identity, movement and editor gates after, and the adapter's receipt must
// prove the driving video qualified.
boost::asio::awaitable<Result<nlohmann::json>> generate_wan_animate_video(server::AppState& state,
                                                                         const nlohmann::json& request,
                                                                         const std::string& prompt,
                                                                         std::shared_ptr<CancelToken> cancel);

// The sharpest of up to three frames near the end of a clip (a media reference or a file in the
// media folders), saved as a PNG in the media outputs folder: the first frame of the clip that
// continues it. The candidates are grabbed into a private folder of this job.
boost::asio::awaitable<Result<std::string>> extract_video_continuity_frame(server::AppState& state,
                                                                           const std::string& clip);

}  // namespace sivo::media
