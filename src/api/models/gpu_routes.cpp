#include "api/models/gpu_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_access.h"
#include "api/common/route_deps.h"
#include "api/models/off_io.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "lanes/lane_supervisor.h"
#include "lanes/loopback_socket.h"
#include "server/auth/crypto_kit.h"

namespace sivo::api::models {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

boost::asio::awaitable<http::Response> get_gpu(http::Request&, const ModelsDeps& deps) {
  const uint16_t port = deps.lanes.main_lane_port;
  // The steps are named, not written inside the awaited calls: g++ 12 can destroy a temporary of
  // an awaited expression twice.
  auto read_usage = [] { return lanes::read_nvidia_gpu_usage(); };
  std::vector<lanes::NvidiaGpuUsage> no_gpus;
  auto gpus = co_await off_io(deps.lanes.blocking_pool, std::move(read_usage), std::move(no_gpus));
  auto probe_lane = [port, &clock = *deps.lanes.clock] { return lane_answers_http(port, clock); };
  const bool answers = co_await off_io(deps.lanes.blocking_pool, std::move(probe_lane), false);
  co_return http::Response::json(200, dump_json(gpu_usage_answer(gpus, answers)));
}

boost::asio::awaitable<http::Response> post_engine_restart(http::Request&, const ModelsDeps& deps) {
  const uint16_t port = deps.lanes.main_lane_port;
  auto supervisor = deps.lanes.supervisor ? deps.lanes.supervisor->get() : nullptr;
  // Only an engine this node runs on the main port is ended, through its supervisor: never
  // another program that happens to mention the port on its command line.
  auto restart = [supervisor, port] {
    if (!supervisor) return false;
    bool ours = false;
    for (const auto& lane : supervisor->lane_statuses())
      if (lane.port == port && lane.pid) ours = true;
    if (!ours) return false;
    log::out(fmt::format("[Sivo] engine restart requested for port {}", port));
    supervisor->stop_lane_on_port(port);
    supervisor->request_llama_restart(port, "engine_restart");
    return true;
  };
  const bool stopped = co_await off_io(deps.lanes.blocking_pool, std::move(restart), false);
  ordered_json body;
  if (stopped) {
    body = {{"detail", "The engine restarts within a few seconds with the current settings."},
            {"found_by", "command line"},
            {"ok", true},
            {"port", port},
            {"stopped_processes", 1}};
  } else {
    body = {{"detail", "No engine process could be found on that port, so nothing was restarted."},
            {"found_by", "port table"},
            {"ok", false},
            {"port", port},
            {"stopped_processes", 0}};
  }
  co_return http::Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

boost::asio::awaitable<http::Response> post_gpu_lane(http::Request& request, const ModelsDeps& deps) {
  // A body that is not JSON is refused as such, not answered as a lane without a model.
  auto read = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&read)) co_return std::move(*refusal);
  auto parsed = lanes::gpu_lane_from_request(std::get<nlohmann::json>(read), deps.server_port);
  if (auto* error = std::get_if<std::string>(&parsed))
    co_return http::Response::json(200, dump_json(nlohmann::json{{"error", *error}}));
  lanes::GpuLane lane = std::get<lanes::GpuLane>(std::move(parsed));
  lane.id = server::auth::uuid_v4();
  const std::string device = lane.gpu_idx ? fmt::format("gpu:{}", *lane.gpu_idx) : std::string("cpu");
  nlohmann::json answer{
      {"device", device}, {"id", lane.id}, {"model", lane.model}, {"port", lane.port}, {"status", "created"}};
  if (deps.lanes.gpu_lanes) deps.lanes.gpu_lanes->add(std::move(lane));
  co_return http::Response::json(200, dump_json(answer));
}

boost::asio::awaitable<http::Response> delete_gpu_lane(http::Request& request, const ModelsDeps& deps) {
  const std::string id(request.param("id").value_or(""));
  const bool removed = deps.lanes.gpu_lanes && deps.lanes.gpu_lanes->remove(id);
  co_return http::Response::json(200, dump_json(nlohmann::json{{"id", id}, {"removed", removed}}));
}

}  // namespace

nlohmann::json gpu_usage_answer(const std::vector<lanes::NvidiaGpuUsage>& gpus, bool lane_answers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& g : gpus)
    list.push_back({{"free_mb", g.free_mb},
                    {"index", g.index},
                    {"name", g.name},
                    {"total_mb", g.total_mb},
                    {"used_mb", g.used_mb},
                    {"utilization", g.utilization_pct},
                    {"vendor", "nvidia"}});
  const bool multi = list.size() >= 2;
  return {{"gpus", std::move(list)},
          {"llama_server", lane_answers ? "running" : "stopped"},
          {"multi_gpu_supported", multi}};
}

bool lane_answers_http(uint16_t port, const Clock& clock) {
  if (port == 0) return false;
  const auto until = clock.steady_now() + 2s;
  auto sock = lanes::LoopbackSocket::connect(port, 2s);
  if (!sock) return false;
  sock->set_write_timeout(500ms);
  if (!sock->write_all(lanes::probe_request("GET", "/health", "HTTP/1.1", port, "", "Connection: close\r\n")))
    return false;
  std::string got;
  while (got.size() < 16 && clock.steady_now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.steady_now());
    sock->set_read_timeout(std::max(left, 1ms));
    auto piece = sock->read_some(256);
    if (!piece || piece->empty()) break;
    got += *piece;
  }
  return got.starts_with("HTTP/1.");
}

server::RouteTable gpu_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  return {
      // The machine's GPUs are for a credential of this device's, or a paired device's that sizes
      // up this one for shared work.
      {.method = "GET",
       .path = "/api/gpu",
       .handler = common::with_deps(deps, get_gpu),
       .access = server::RouteAccess::peer},
      {.method = "POST",
       .path = "/api/gpu/lanes",
       .handler = common::with_deps(deps, post_gpu_lane),
       .access = server::RouteAccess::owner},
      {.method = "DELETE",
       .path = "/api/gpu/lanes/{id}",
       .handler = common::with_deps(deps, delete_gpu_lane),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/engine/restart",
       .handler = common::with_deps(deps, post_engine_restart),
       .access = server::RouteAccess::owner},
  };
}

}  // namespace sivo::api::models
