#include "api/models/model_switch.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "api/common/route_access.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "lanes/model_switch.h"

namespace sivo::api::models {

using nlohmann::json;

lanes::ModelSwitchLanes switch_lanes(const ModelsDeps& deps) {
  std::shared_ptr<lanes::LaneSupervisor> supervisor = route_lanes(deps.lanes);
  lanes::FolderContext folders = lanes::switch_folders(supervisor);
  return lanes::ModelSwitchLanes{*deps.lanes.api_keys, deps.lanes.main_lane_port,
                                 deps.lanes.operator_lane_port, std::move(supervisor), std::move(folders)};
}

namespace {

// The switch probes the lanes, so it runs on the blocking pool, holding its share of the lane keys.
// Built outside the coroutine: g++ 12 miscompiles init-captures in one.
std::function<std::pair<int, json>()> switch_step(const ModelsDeps& deps, json body) {
  return [keys = deps.lanes.api_keys, node_lanes = switch_lanes(deps), database = deps.database,
          body = std::move(body)] { return lanes::switch_active_model(database, node_lanes, body); };
}

// The answer when the switch step itself failed on the pool (it is logged there).
std::pair<int, json> switch_failed() { return {200, json{{"error", "the switch failed"}}}; }

}  // namespace

boost::asio::awaitable<http::Response> post_models_switch(http::Request& request, const ModelsDeps& deps) {
  const auto type = request.headers.get("Content-Type");
  if (!type || text::ascii_lower(*type).find("application/json") == std::string::npos)
    co_return http::Response::text(415, "Expected request with `Content-Type: application/json`");
  const json body = parse_json_or_discarded(request.body);
  if (body.is_discarded()) co_return http::Response::text(400, "Failed to parse the request body as JSON");
  std::function<std::pair<int, json>()> step = switch_step(deps, body);
  std::pair<int, json> failed = switch_failed();
  auto [status, answer] = co_await off_io(deps.lanes.blocking_pool, std::move(step), std::move(failed));
  co_return http::Response::json(status, dump_json(answer));
}

}  // namespace sivo::api::models
