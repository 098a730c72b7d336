#include "chat/decide/decision_lane.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "chat/state/chat_state.h"
#include "core/log.h"
#include "lanes/aux_lanes.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_files.h"
#include "lanes/model_folders.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<std::string> decision_lane_args() {
  return {"-c", "4096", "-ngl", "99", "--no-warmup", "-np", "2", "--reasoning", "off"};
}

std::optional<fs::path> find_decision_lane_model(const Env& env, const fs::path& models_dir) {
  std::error_code ec;
  if (std::optional<std::string> chosen = env.get("SIVO_DECISION_GGUF"); chosen && !chosen->empty())
    if (fs::is_regular_file(*chosen, ec)) return fs::path(*chosen);
  for (const char* name : {"Qwen3.5-0.8B-Q4_K_M.gguf", "Qwen3.5-2B-Q4_K_M.gguf"})
    if (fs::is_regular_file(models_dir / name, ec)) return models_dir / name;
  return std::nullopt;
}

asio::awaitable<bool> probe_decision_lane_health(const LocalReach& reach, uint16_t port) {
  HttpRequest get;
  get.url = reach.base_url(port) + "/health";
  get.headers = lanes::lane_auth_headers_for_url(reach.api_keys, get.url);
  get.connect_timeout = std::chrono::milliseconds(600);
  get.total_timeout = std::chrono::milliseconds(600);
  auto fetch = fetch_awaitable(reach.http, std::move(get));
  auto response = co_await std::move(fetch);
  co_return response && response->head.status >= 200 && response->head.status <= 299;
}

namespace {

// How long a lost decision lane that did not come back waits before the next try.
constexpr std::chrono::seconds kLostDecisionLaneHold{600};

// Only an engine this node launched on the port counts: a listener of another program (or an
// engine of an earlier run, whose key we do not know) is never taken for our lane.
asio::awaitable<bool> our_lane_answers(server::AppState& state, const LocalReach& reach, uint16_t port) {
  std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get();
  if (!supervisor) co_return false;
  std::function<bool()> alive = [supervisor, port] { return supervisor->lane_process_alive(port); };
  auto checking = server::run_blocking_work(state, std::move(alive));
  const bool ours = co_await std::move(checking);
  if (!ours) co_return false;
  auto probe = probe_decision_lane_health(reach, port);
  const bool healthy = co_await std::move(probe);
  co_return healthy;
}

}  // namespace

asio::awaitable<void> start_decision_lane(server::AppState& state, bool again) {
  const uint16_t port = state.lanes->ports.decision;
  ChatState& chat = chat_state(state);
  std::atomic<bool>& up = chat.decision_lane_up;
  // A lost lane that could not be brought back is tried again after another hold.
  auto stays_lost = [&state, &chat, port, again] {
    if (!again) return;
    state.lanes->port_holds.hold_lane_port(port, kLostDecisionLaneHold, state.http_client->clock().steady_now());
    chat.decision_lane_lost.store(true);
  };
  const LocalReach reach{.http = *state.http_client, .api_keys = &state.lanes->api_keys};
  auto first = our_lane_answers(state, reach, port);
  const bool already_up = co_await std::move(first);
  if (already_up) {
    up.store(true);
    if (again) log::out(fmt::format("[DecisionLane] lane {} answers again - decisions go back to it", port));
    co_return;
  }
  std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get();
  if (!supervisor) {
    stays_lost();
    co_return;
  }
  const std::optional<fs::path> model =
      find_decision_lane_model(*supervisor->config().env, lanes::app_models_dir(supervisor->folders()));
  if (!model || !lanes::is_regular_executable(supervisor->engine_path())) {
    stays_lost();
    co_return;
  }
  log::out(fmt::format("[DecisionLane] {} on port {} ({})", again ? "starting again" : "starting", port,
                       model->has_filename() ? model->filename().string() : std::string("gguf")));
  const fs::path model_path = *model;
  // Pinned to the helper lanes' GPU like every other small lane, away from the chat lane's.
  const std::map<std::string, std::string> gpu_env =
      lanes::aux_lane_gpu_env(*supervisor->config().env, "SIVO_AUX_LANE_GPU");
  std::function<Status()> launch = [supervisor, model_path, port, gpu_env] {
    return supervisor->launch_helper_lane("decision", model_path, port, decision_lane_args(), gpu_env);
  };
  auto launching = server::run_blocking_work(state, std::move(launch));
  Status launched = co_await std::move(launching);
  if (!launched) {
    log::out(fmt::format("[DecisionLane] could not start on port {}: {}", port, launched.error().message));
    stays_lost();
    co_return;
  }
  supervisor.reset();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 60; ++attempt) {
    pause.expires_after(std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
    auto probe = probe_decision_lane_health(reach, port);
    const bool healthy = co_await std::move(probe);
    if (healthy) {
      up.store(true);
      log::out(fmt::format("[DecisionLane] up on port {}", port));
      co_return;
    }
  }
  log::out("[DecisionLane] did not come up within 30s; decisions stay on the chat lane");
  stays_lost();
}

bool claim_lost_decision_lane(server::AppState& state) {
  ChatState& chat = chat_state(state);
  if (chat.decision_lane_up.load() || !chat.decision_lane_lost.load()) return false;
  if (state.lanes->port_holds.lane_port_on_hold(state.lanes->ports.decision, state.http_client->clock().steady_now()))
    return false;
  return chat.decision_lane_lost.exchange(false);
}

}  // namespace sivo::chat
