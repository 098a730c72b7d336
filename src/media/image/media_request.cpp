#include "media/image/media_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "media/image/media_state.h"
#include "media/jobs/artifact_check.h"
#include "media/jobs/media_job_store.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

}  // namespace

json error_object(std::string text) { return json{{"error", std::move(text)}}; }

asio::awaitable<std::variant<MediaJobRecord, json>> admit_media_request(server::AppState& state,
                                                                        const MediaRequestFrame& frame) {
  const std::string unrecorded =
      "This " + frame.kind + " request could not be written down, so nothing was started: ";
  if (!state.database) co_return error_object(unrecorded + "no database");
  db::Database& db = *state.database;
  const json& body = *frame.body;
  MediaJobRecord job = new_media_job_record(frame.kind, media_client_request_id(body),
                                            media_request_fingerprint(frame.kind, body),
                                            media_state(state).process_marker);
  if (!frame.engine.empty()) job.engine = frame.engine;
  auto admitted = co_await server::run_blocking_work(
      state, [&] { return admit_media_job(db, frame.account_id, frame.origin, job); });
  if (!admitted) co_return error_object(unrecorded + admitted.error().message);
  if (auto* again = std::get_if<AlreadyAdmitted>(&*admitted)) co_return media_job_status_json(again->job);
  if (auto* conflict = std::get_if<AdmissionConflict>(&*admitted))
    co_return error_object("That request id already names a different " + frame.kind + " job (" +
                           conflict->job_id + ") on this device. Send a new request id, or ask about that job.");
  co_return job;
}

asio::awaitable<void> record_media_job_progress(server::AppState& state, int64_t account_id,
                                                MediaJobRecord& job, MediaJobStatus status, double progress,
                                                std::string phase) {
  set_media_job_state(job, status, progress, std::move(phase));
  if (!state.database) co_return;
  co_await server::run_blocking_work(state,
                                     [&] { return persist_media_job(*state.database, account_id, job); });
}

SwapRequest media_swap_request(server::AppState& state, const MediaRequestFrame& frame,
                               std::string model_request, std::shared_ptr<CancelToken> cancel) {
  SwapRequest swap;
  swap.media_kind = frame.kind;
  swap.account_id = frame.account_id;
  swap.operator_port = state.lanes ? state.lanes->ports.operator_lane : uint16_t{0};
  const json& body = *frame.body;
  for (const char* key : {"restore_operator_after_media", "restore_operator_after"})
    if (auto r = body.find(key); r != body.end()) {
      swap.restore_operator_after_media = r->is_boolean() && r->get<bool>();
      break;
    }
  swap.model_request = std::move(model_request);
  swap.cancel = std::move(cancel);
  return swap;
}

json media_swap_answer(SwapOutcome swapped) {
  json result = swapped.outcome ? std::move(*swapped.outcome) : error_object(swapped.outcome.error().message);
  if (result.is_object()) result["vram_swap"] = serialize_vram_swap_report(swapped.report);
  return result;
}

asio::awaitable<json> bind_media_result(server::AppState& state, MediaJobRecord& job, int64_t account_id,
                                        json result) {
  const MediaFolderRoots roots = media_roots(state);
  const LayeredEnv env = media_env(state);
  co_return co_await server::run_blocking_work(state, [&] {
    return check_returned_media_artifact(job, *state.database, account_id, std::move(result), roots, env);
  });
}

asio::awaitable<json> run_media_request_detached(std::string kind, std::function<asio::awaitable<json>()> work) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, json)>;
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  asio::co_spawn(
      executor,
      [kind, work = std::move(work), channel]() -> asio::awaitable<void> {
        json answer;
        try {
          answer = co_await work();
        } catch (const std::exception& e) {
          log::err("[Sivo] " + kind + " request failed: " + e.what());
          answer = error_object("The " + kind + " request failed: " + e.what());
        }
        channel->try_send(boost::system::error_code{}, std::move(answer));
      },
      asio::detached);
  auto [ec, answer] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_object("The " + kind + " request ended before it answered");
  co_return answer;
}

Result<std::string> chat_media_link(const nlohmann::json& answer, std::initializer_list<const char*> keys,
                                    std::string_view kind) {
  if (auto e = answer.find("error"); e != answer.end() && e->is_string()) return fail(e->get<std::string>());
  for (const char* key : keys)
    if (auto v = answer.find(key);
        v != answer.end() && v->is_string() && !text::trim(v->get<std::string>()).empty())
      return v->get<std::string>();
  return fail("the " + std::string(kind) + " backend returned no " + std::string(kind));
}

MediaRequestFrame media_request_frame(std::string kind, int64_t account_id, std::string origin,
                                      const json& body) {
  MediaRequestFrame frame;
  frame.kind = std::move(kind);
  frame.account_id = account_id;
  frame.origin = std::move(origin);
  frame.body = &body;
  return frame;
}

}  // namespace sivo::media
