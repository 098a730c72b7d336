// What the health route family uses of its node: the lane readings' pieces, the database, the
// lanes' readiness, the node's identity and port, and its start times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "api/models/models_deps.h"
#include "db/database.h"
#include "lanes/lane_readiness.h"

namespace sivo::api::health {

struct HealthDeps {
  models::LaneReadingDeps lanes;
  db::Database* database;
  const lanes::LaneReadinessMap& readiness;
  const std::string& device_id;
  const std::string& device_name;
  const uint16_t& port;          // the bound port of the local server
  const int64_t& start_time_ms;  // Unix milliseconds of the server start (0: not known)
  const std::chrono::steady_clock::time_point& started;
};

}  // namespace sivo::api::health
