// What the health route family uses of its node: the lane readings' pieces, the database, the
// lanes' readiness, the node's identity and port, and its start times.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/models/models_deps.h"
#include "db/database.h"
#include "lanes/lane_readiness.h"

namespace sivo::api::health {

struct LaneRuntimeMemo;

// What the chat's turn registry counts, as the health report shows it.
struct TurnCounters {
  uint64_t frontdesk_turns = 0;
  int64_t frontdesk_last_ms = 0;  // 0 before the first front-desk mark
  uint64_t foreground_turns_local = 0;
  uint64_t foreground_turns_provider = 0;
  uint64_t turns_awaiting_first_token = 0;
  uint64_t turns_arrived_ready = 0;
  uint64_t turns_arrived_not_ready = 0;
  // The node's admission of its own background model calls, once something used it.
  struct BackgroundCalls {
    uint64_t active = 0;
    uint64_t admitted = 0;
    uint64_t deferred = 0;
    uint64_t slots = 1;
    std::optional<std::string> yield_reason;
  };
  std::optional<BackgroundCalls> background;
};

struct HealthDeps {
  models::LaneReadingDeps lanes;
  db::Database* database;
  const lanes::LaneReadinessMap& readiness;
  const std::string& device_id;
  const std::string& device_name;
  const uint16_t& port;          // the bound port of the local server
  const int64_t& start_time_ms;  // Unix milliseconds of the server start (0: not known)
  const std::chrono::steady_clock::time_point& started;
  // The preamble warm's flags (set by the warm task of the node).
  const std::atomic<bool>& preamble_warm;
  const std::atomic<bool>& preamble_warm_finished;
  // The chat's live turn counters; empty: the start values.
  std::function<TurnCounters()> turn_counters;
  // The active chat model as the chat resolves it (it may settle and store the setting); empty:
  // the stored `active_model` setting as it stands.
  std::function<boost::asio::awaitable<std::string>()> resolve_active_model;
  // The endpoint other devices should use for this one (the mesh's preferred one, "" when none);
  // empty: none is known.
  std::function<std::string()> preferred_endpoint;
  // The lane runtimes of a recent report, reused briefly; empty: every report reads them afresh.
  std::shared_ptr<LaneRuntimeMemo> lane_runtime_memo;
  // The lanes' readiness time-to-live, read from the environment when the deps are made rather
  // than by every report: a poller asks many times a second, and the variable is set at start.
  uint64_t lane_ready_ttl_ms = lanes::lane_ready_ttl_ms();
};

}  // namespace sivo::api::health
