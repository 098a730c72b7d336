// The node's application state the app folder's operator tests run on: the test's database and a
// lane runtime whose operator lane is the test's scripted lane.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "db/database.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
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

}  // namespace sivo::app::testing
