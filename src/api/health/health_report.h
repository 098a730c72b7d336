// The health report: the readings it is built from and the JSON document GET /health answers.
// The chat's turn counters and the preamble warm's flags are read live from the node; readings no
// running part of the node supplies (the scheduler) keep their start values.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/health/health_deps.h"
#include "api/models/lane_status.h"
#include "core/request_context.h"
#include "lanes/lane_readiness.h"
#include "server/database_status.h"

namespace sivo::api::health {

inline constexpr const char* kHealthVersion = "1.3.6";
// The lanes' readiness time-to-live when SIVO_LANE_READY_TTL_SECS is unset (600 s).
inline constexpr uint64_t kDefaultLaneReadyTtlMs = 600'000;
// The background-call limiter's slots when SIVO_BACKGROUND_LLM_SLOTS is unset.
inline constexpr uint64_t kDefaultBackgroundSlots = 1;
// engine_warming stays false after this much uptime.
inline constexpr uint64_t kEngineWarmingWindowSecs = 900;

struct EngineSlotReading {
  uint16_t port = 0;
  uint64_t busy_slots = 0;
  uint64_t total_slots = 0;
  int64_t read_at_ms = 0;  // Unix milliseconds
};

struct WorkAdmissionReadings {
  uint64_t background_active = 0;
  uint64_t background_admitted = 0;
  uint64_t background_available = kDefaultBackgroundSlots;
  uint64_t background_deferred = 0;
  uint64_t background_slots = kDefaultBackgroundSlots;
  std::optional<std::string> background_yield_reason;
  std::optional<EngineSlotReading> engine_slot_reading;
  uint64_t foreground_turns_local = 0;
  uint64_t foreground_turns_provider = 0;
  int64_t frontdesk_last_ms = 0;  // 0 before the first front-desk mark
  uint64_t frontdesk_turns = 0;
  uint64_t local_engine_slots = 1;
  uint64_t operator_foreground_active = 0;
  uint64_t turns_awaiting_first_token = 0;
};

struct HealthReadings {
  int64_t pid = 0;
  uint64_t uptime_secs = 0;
  int64_t now_ms = 0;  // Unix milliseconds, taken once
  std::string public_endpoint;
  // The database: the ephemeral record when there is one; an in-memory handle without a record
  // still reports ephemeral (with empty texts).
  std::optional<server::DatabaseEphemeralState> database_ephemeral;
  bool database_in_memory = false;
  bool database_file_exists = false;  // of the record's path

  models::LaneRuntimeSnapshot snapshot;
  std::string active_model;
  std::string operator_model;          // the operator's configured model
  bool operator_model_stored = false;  // false: it follows the active model
  models::ModelRuntime chat_runtime;
  models::ModelRuntime operator_runtime;
  std::optional<std::string> chat_loaded_model;
  std::optional<std::string> operator_loaded_model;
  bool preamble_warm_attempt_finished = false;
  bool preamble_warm = false;

  uint64_t turns_arrived_ready = 0;
  uint64_t turns_arrived_not_ready = 0;
  uint64_t lane_ready_ttl_ms = kDefaultLaneReadyTtlMs;
  // The readiness record of every lane port seen, ascending; Unix ms of the server start (0: unknown).
  std::vector<lanes::LaneReadinessRecord> lane_records;
  uint64_t app_start_ms = 0;
  WorkAdmissionReadings work;
};

// The lane runtimes one report read, and for which stored model settings. A health poller under
// load would otherwise pay a model resolution and lane probes on the blocking pool per request;
// within kLaneRuntimeMemoTtl of a read with the same stored settings, the next report reuses it.
// Everything else in the report (counters, readiness, uptime) stays live.
inline constexpr std::chrono::milliseconds kLaneRuntimeMemoTtl{250};
struct LaneRuntimeMemo {
  struct Entry {
    std::chrono::steady_clock::time_point taken;
    std::string stored_active_model;
    std::string stored_operator_model;
    models::LaneRuntimeSnapshot snapshot;
    std::string active_model;
    std::string operator_model;
    models::ModelRuntime chat_runtime;
    models::ModelRuntime operator_runtime;
    std::optional<std::string> chat_loaded_model;
    std::optional<std::string> operator_loaded_model;
  };
  std::mutex mutex;
  std::optional<Entry> last;  // guarded by mutex
  // Which entry `last` is: 0 before the first, else a number no other memo of the process uses.
  // Written under the mutex with `last`; each io thread keeps a copy of the entry it saw last and
  // takes the mutex only when this has moved, so reports on different threads share no lock.
  std::atomic<uint64_t> generation{0};
};

// The stored model settings a report starts from: `active_model` ("" when absent) and
// `operator_model` as stored.
struct StoredModelSettings {
  std::string active_model;
  std::optional<std::string> operator_model;
};

// Reads them from the settings cache on the calling thread (no database); when the cache does not
// hold one of them, both are read from the database on the blocking pool (inline where the node
// has no pool).
boost::asio::awaitable<StoredModelSettings> read_stored_model_settings(const HealthDeps& deps,
                                                                       const RequestContext& ctx);

// What read_stored_model_settings answers when the settings cache holds both, read without
// waiting; nothing when it does not (read_stored_model_settings then reads them).
std::optional<StoredModelSettings> kept_stored_model_settings(const HealthDeps& deps,
                                                              const RequestContext& ctx);

// Takes the readings for one request that need no lane: identity and ports from the node, the
// active model and the operator's model (when not blank) from the stored settings, the database
// status, the readiness records, and the start values of every reading nothing supplies. The lane
// runtimes read as down until read_lane_runtimes; a caller that reads them next (or takes a recent
// report's) asks for them unresolved, since either way replaces them.
HealthReadings gather_health_readings(const HealthDeps& deps, const StoredModelSettings& stored,
                                      bool resolve_unprobed_lanes = true);

// Resolves the active model (through the chat's resolution, when the deps carry it), then fills
// in the lane runtimes: the lane snapshot (health probes on the blocking pool), the engine
// and port of the chat and operator models, and the models the healthy lanes have loaded (asked
// through the shared HTTP client, at most every 30 s).
boost::asio::awaitable<void> read_lane_runtimes(const HealthDeps& deps, HealthReadings& r);
// Fills in the lane runtimes of a recent report, as read_lane_runtimes does while its memo holds
// them for the same stored settings; false when there are none to reuse.
bool reuse_recent_lane_runtimes(const HealthDeps& deps, HealthReadings& r);

// The report as compact JSON text, keys in ascending byte order (what dump_json writes for it).
// Written straight into the text: a health poller asks for it many times a second.
std::string build_health_report(const HealthDeps& deps, const HealthReadings& r);

}  // namespace sivo::api::health
