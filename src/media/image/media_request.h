// The frame every media request (an image, a video) runs in: its job admitted once per client
// request id, its progress recorded, the VRAM swap asked for from the body, the engine's file bound
// to the job before the answer, and the whole request run as a task of its own so that a client
// that goes away never cuts off the swap's tail or the job's final record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "core/request_context.h"
#include "core/result.h"
#include "media/image/vram_swap.h"
#include "media/jobs/media_job.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// A request's failure answer: {"error": text}.
nlohmann::json error_object(std::string text);

// What a request is asked for: its kind ("image", "video"), account, origin and body.
struct MediaRequestFrame {
  std::string kind;
  int64_t account_id = 1;
  std::string origin;
  const nlohmann::json* body = nullptr;
  std::string engine;  // the job's engine, when known at admission
};

// The job of a new request, written down; or the answer that ends the request here: the earlier
// job of the same request, a conflict with another request's job, or why nothing was recorded.
boost::asio::awaitable<std::variant<MediaJobRecord, nlohmann::json>> admit_media_request(
    server::AppState& state, const MediaRequestFrame& frame);

// Moves the job to `status` and stores it.
boost::asio::awaitable<void> record_media_job_progress(server::AppState& state, int64_t account_id,
                                                       MediaJobRecord& job, MediaJobStatus status,
                                                       double progress, std::string phase);

// The swap a request asks for: its kind, the node's operator lane, the restore the body asks for
// ("restore_operator_after_media", else "restore_operator_after"), the model and the cancel.
SwapRequest media_swap_request(server::AppState& state, const MediaRequestFrame& frame,
                               std::string model_request, std::shared_ptr<CancelToken> cancel);

// The swap's outcome as the answer object, with its report under "vram_swap".
nlohmann::json media_swap_answer(SwapOutcome swapped);

// Binds the file `result` names to the job (name, size, digest, decoded) and answers the result
// with the job's fields, or the job's failure.
boost::asio::awaitable<nlohmann::json> bind_media_result(server::AppState& state, MediaJobRecord& job,
                                                         int64_t account_id, nlohmann::json result);

// The file a chat tool is handed from a finished request's answer: the answer's "error" text as the
// error, else the first of `keys` that holds a text that is not blank, else "the <kind> backend
// returned no <kind>".
Result<std::string> chat_media_link(const nlohmann::json& answer, std::initializer_list<const char*> keys,
                                    std::string_view kind);

// Runs `work` as a task of its own and answers what it answered; a throw is the answer's "error".
boost::asio::awaitable<nlohmann::json> run_media_request_detached(
    std::string kind, std::function<boost::asio::awaitable<nlohmann::json>()> work);

// The frame of a request of `kind` as its route hands it over: account, origin and body (the body
// stays the caller's and must outlive the frame); no engine yet.
MediaRequestFrame media_request_frame(std::string kind, int64_t account_id, std::string origin,
                                      const nlohmann::json& body);

// Runs `body(state, request)` as a request of its own (run_media_request_detached above); the task,
// not the caller, keeps the request alive.
template <class Request, class Body>
boost::asio::awaitable<nlohmann::json> run_media_request_detached(server::AppState& state, std::string kind,
                                                                  Request request, Body body) {
  auto shared = std::make_shared<Request>(std::move(request));
  std::function<boost::asio::awaitable<nlohmann::json>()> work =
      [&state, shared, body]() -> boost::asio::awaitable<nlohmann::json> {
    auto running = body(state, std::move(*shared));
    co_return co_await std::move(running);
  };
  auto detached = run_media_request_detached(std::move(kind), std::move(work));
  co_return co_await std::move(detached);
}

}  // namespace sivo::media
