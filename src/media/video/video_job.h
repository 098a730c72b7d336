// One video request from admission to its checked MP4: admitted once per client request id as a
// media job, its engine chosen from the request, rendered under the render lock and the VRAM swap
// (the operator lane evicted and restored when the runtime needs the room; an engine run by a
// separate worker gets an empty runtime), the engine's file waited for, its container header and
// decoded frames checked, and the file bound to the job by name, size and digest before the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/request_context.h"
#include "core/result.h"
#include "media/jobs/render_lock.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

struct VideoRequest {
  nlohmann::json body;  // the request; its "prompt" is required
  int64_t account_id = 1;
  std::string origin = "generate_video";
  std::shared_ptr<CancelToken> cancel;
};

// The whole road of one video request; the answer object of the generation route.
boost::asio::awaitable<nlohmann::json> run_video_request(server::AppState& state, VideoRequest request);

// One generation inside a run that already holds the render lock (a music-video production): the
// engine chosen by the request's "engine" (or "video_engine"), the VRAM swap under the lease it is
// handed (the lock is never waited for again; then the swap mutex), the engine's file waited for
// and its frames checked. No job is admitted here: the caller's job is the record; `account_id` is
// the account whose project a moving preview is written into. The answer is an object with
// "error", or the generator's result naming the file ("path", "filename", "url").
boost::asio::awaitable<nlohmann::json> generate_video_with_vram_swap(server::AppState& state, int64_t account_id,
                                                                     nlohmann::json request, RenderLease& held,
                                                                     std::shared_ptr<CancelToken> cancel);

// The chat tool's video: the video's URL, or the failure text.
boost::asio::awaitable<Result<std::string>> generate_video_for_chat(server::AppState& state,
                                                                    int64_t account_id,
                                                                    nlohmann::json arguments);

// A container header the engines' files must carry: EBML (WebM, Matroska) or "ftyp" (MP4 family).
bool is_video_container_header(std::string_view first_bytes);

}  // namespace sivo::media
