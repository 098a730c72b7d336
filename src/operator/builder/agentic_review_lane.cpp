#include "operator/builder/agentic_review_lane.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/json.h"
#include "core/time.h"
#include "db/stores/helper_trial_ledger.h"
#include "http/async_fetch.h"
#include "http/blocking_pool.h"
#include "lanes/aux_lanes.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "operator/model/operator_state.h"
#include "server/auth/auth_state.h"

namespace sivo::operator_::builder {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kQuestionLimit{6000};
// The work class the helper trials measure the build steerer under.
constexpr std::string_view kSteerWorkClass = "operator_steer";

// The node's agentic lane: brought up by the lane supervisor off the io threads, each question a
// POST to its "/completion" under six seconds.
class NodeAgenticLane : public kernel::ReviewLane {
 public:
  NodeAgenticLane(NodeReach node, std::filesystem::path log_dir)
      : ReviewLane(log_dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(std::move(log_dir))),
        node_(node) {}

  asio::awaitable<std::optional<uint16_t>> ensure() override {
    std::shared_ptr<lanes::LaneSupervisor> supervisor = node_.lanes ? node_.lanes->supervisor.get() : nullptr;
    http::BlockingPool* pool = node_.pool_slot().load();
    if (!supervisor || pool == nullptr) co_return std::nullopt;
    // Bringing the lane up may start its server: off the io threads.
    auto work = [supervisor] {
      return supervisor->ensure_agentic_lane(lanes::agentic_lane_port(*supervisor->config().env));
    };
    auto waiting = http::run_blocking(*pool, std::move(work));
    std::optional<uint16_t> port = co_await std::move(waiting);
    co_return port;
  }

  int64_t now_seconds() override { return std::max<int64_t>(0, unix_seconds(node_.clock().system_now())); }

  asio::awaitable<std::optional<std::string>> ask(uint16_t port, json body) override {
    HttpClient* http = node_.http();
    if (!http || !node_.lanes) co_return std::nullopt;
    HttpRequest post = lanes::lane_post_request(&node_.lanes->api_keys, port, lanes::kEngineCompletionPath,
                                                dump_json(body), kQuestionLimit);
    auto fetch = http::fetch_awaitable(*http, std::move(post));
    auto response = co_await std::move(fetch);
    if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
    Result<json> reply = parse_json(response->body);
    if (!reply || !reply->is_object() || !reply->contains("content") || !(*reply)["content"].is_string())
      co_return std::nullopt;
    co_return (*reply)["content"].get<std::string>();
  }

 protected:
  NodeReach node_;
};

// The steerer's lane: the helper trials' verdict on the steerer's work, from the node's copy of the
// ledger as its last refresh left it (recording a trial refreshes it at once).
class SteererLane final : public NodeAgenticLane {
 public:
  using NodeAgenticLane::NodeAgenticLane;
  std::optional<std::string> measured_note() override {
    OperatorState* op = operator_state(node_);
    if (!op) return std::nullopt;
    return op->helper_ledger.measured_helper_note(db::HelperKind::Agentic, kSteerWorkClass);
  }
};

}  // namespace

std::shared_ptr<kernel::ReviewLane> node_review_lane(const NodeReach& node, std::filesystem::path log_dir) {
  return std::make_shared<NodeAgenticLane>(node, std::move(log_dir));
}

std::shared_ptr<kernel::ReviewLane> node_steerer_lane(const NodeReach& node, std::filesystem::path log_dir) {
  return std::make_shared<SteererLane>(node, std::move(log_dir));
}

}  // namespace sivo::operator_::builder
