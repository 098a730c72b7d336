// The node's application state the app folder's operator tests run on: the test's database and a
// lane runtime whose operator lane is the test's scripted lane.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/run/run_context.h"
#include "server/app_state.h"

namespace sivo::app::testing {

// The state over `database` with `operator_port` as its operator lane (no main lane) and `pool` for
// its blocking work; `pool` must outlive it.
inline std::shared_ptr<server::AppState> state_on_operator_lane(std::shared_ptr<db::Database> database,
                                                                uint16_t operator_port,
                                                                http::BlockingPool& pool) {
  server::AppStateInit init;
  init.database = std::move(database);
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = operator_port});
  auto state = std::make_shared<server::AppState>(std::move(init));
  state->blocking_pool = &pool;
  return state;
}

// A run of account 1 for `request` on the scripted model `model`, whose events are kept for the
// test to read.
inline std::shared_ptr<operator_::RunContext> scripted_model_run(std::string request, std::string model) {
  auto run = operator_::make_run_context(1, std::move(request));
  run->events = std::make_shared<operator_::RunEventSender>(4096);
  run->model_override = std::move(model);
  return run;
}

// The run's events of `type` among all it sent so far: those sent since the last read are drained
// into `seen` first.
inline std::vector<nlohmann::json> run_events_of_type(operator_::RunContext& run,
                                                      std::vector<nlohmann::json>& seen,
                                                      std::string_view type) {
  for (auto& e : run.events->drain()) seen.push_back(std::move(e));
  std::vector<nlohmann::json> out;
  for (const auto& e : seen)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

}  // namespace sivo::app::testing
