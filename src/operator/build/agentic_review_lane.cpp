#include "operator/build/agentic_review_lane.h"

#include <chrono>
#include <memory>

#include "core/json.h"
#include "db/stores/helper_trial_ledger.h"
#include "http/async_fetch.h"
#include "http/blocking_pool.h"
#include "lanes/aux_lanes.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::operator_::build {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kQuestionLimit{6000};
// The work class the helper trials measure the build steerer under.
constexpr std::string_view kSteerWorkClass = "operator_steer";

}  // namespace

kernel::ReviewLane node_agentic_lane(server::AppState& state, std::filesystem::path log_dir) {
  server::AppState* app = &state;
  kernel::ReviewLane lane;
  lane.log_dir = log_dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(std::move(log_dir));
  lane.ensure = [app]() -> asio::awaitable<std::optional<uint16_t>> {
    std::shared_ptr<lanes::LaneSupervisor> supervisor = app->lanes->supervisor.get();
    http::BlockingPool* pool = app->blocking_pool.load();
    if (!supervisor || pool == nullptr) co_return std::nullopt;
    // Bringing the lane up may start its server: off the io threads.
    auto work = [supervisor] {
      return supervisor->ensure_agentic_lane(lanes::agentic_lane_port(*supervisor->config().env));
    };
    auto waiting = http::run_blocking(*pool, std::move(work));
    co_return co_await std::move(waiting);
  };
  lane.ask = [app](uint16_t port, json body) -> asio::awaitable<std::optional<std::string>> {
    if (!app->http_client) co_return std::nullopt;
    HttpRequest post = lanes::lane_post_request(&app->lanes->api_keys, port, lanes::kEngineCompletionPath,
                                                dump_json(body), kQuestionLimit);
    auto fetch = http::fetch_awaitable(*app->http_client, std::move(post));
    auto response = co_await std::move(fetch);
    if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
    Result<json> reply = parse_json(response->body);
    if (!reply || !reply->is_object() || !reply->contains("content") || !(*reply)["content"].is_string())
      co_return std::nullopt;
    co_return (*reply)["content"].get<std::string>();
  };
  return lane;
}

std::function<asio::awaitable<kernel::CompletionReviewVerdict>(kernel::CompletionReviewInput)>
node_completion_reviewer(server::AppState& state, std::filesystem::path log_dir) {
  return [lane = node_agentic_lane(state, std::move(log_dir))](kernel::CompletionReviewInput in) {
    return kernel::review_completion_agentic(lane, std::move(in));
  };
}

std::function<asio::awaitable<std::optional<kernel::SteerSuggestion>>(kernel::SteerInput)> node_build_steerer(
    server::AppState& state, std::filesystem::path log_dir) {
  kernel::ReviewLane lane = node_agentic_lane(state, std::move(log_dir));
  // The helper trials' verdict on the steerer's work, from the owner's ledger, read again when the
  // copy is 30 seconds old.
  lane.measured_note = [app = &state,
                        ledger = std::make_shared<db::HelperLedgerCache>()]() -> std::optional<std::string> {
    if (!app->database) return std::nullopt;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ledger->measured_helper_note_fresh(*app->database, nullptr, db::HelperWorkClass::Agentic,
                                              kSteerWorkClass, now);
  };
  return [lane = std::move(lane)](kernel::SteerInput in) {
    return kernel::ask_build_steerer(lane, std::move(in));
  };
}

}  // namespace sivo::operator_::build
