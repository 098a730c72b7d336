// What the models route family uses of its node: the lane readings' pieces (lane ports, the shared
// HTTP client, the blocking pool for loopback probes, the loaded-model answers, the lanes' API
// keys), the database, the
// lanes' readiness, the last turn's context window, the start time and the token checks' keys.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/time.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "lanes/context_window.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/ollama_port_list.h"
#include "server/auth/token_checks.h"
#include "server/guarded.h"
#include "server/model_discovery_cache.h"
#include "server/model_download_slot.h"

namespace sivo::server {
struct BackgroundTask;
class SwarmJobSaver;
}

namespace sivo::api::models {

struct DoctorReportCache;
class TuneSlot;

// Per lane port, when its loaded model was last asked and the answer (none included).
using LoadedModelCache = server::Guarded<
    std::map<uint16_t, std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>>>;

// What the lane readings read: the node's lane ports, its HTTP client, its blocking pool (empty
// where the node is served without a runtime), its cache of loaded-model answers, and its lanes'
// API keys, port holds and supervisor slot (shares of the node's lane records, so a probe on the
// blocking pool holds them).
struct LaneReadingDeps {
  const uint16_t& main_lane_port;
  const uint16_t& operator_lane_port;
  const std::shared_ptr<HttpClient>& http_client;
  const std::atomic<http::BlockingPool*>& blocking_pool;
  LoadedModelCache& loaded_model_cache;
  std::shared_ptr<const lanes::LaneApiKeys> api_keys;
  std::shared_ptr<lanes::PortHolds> port_holds;
  std::shared_ptr<const lanes::LaneSupervisorSlot> supervisor;
  std::shared_ptr<lanes::GpuInventoryCache> gpu_inventory;  // the node's GPU inventory cache
  std::shared_ptr<lanes::GpuLaneList> gpu_lanes;            // the lanes registered by hand
  const Clock* clock = &SystemClock::instance();            // the node's clock
};

struct ModelsDeps {
  LaneReadingDeps lanes;
  db::Database* database;
  const lanes::LaneReadinessMap& readiness;
  const std::atomic<uint32_t>& last_turn_context_window;
  const int64_t& start_time_ms;  // Unix milliseconds of the server start (0: not known)
  const uint16_t& server_port;   // the bound port of the local server
  server::auth::TokenKeys keys;
  // The store's downloads: the node's active download and the task starter they run on.
  std::shared_ptr<server::ModelDownloadSlot> model_downloads;
  // The model discovery's day-long result and its one-at-a-time lock, one for the node's routes
  // (empty where a test serves the family without one).
  std::shared_ptr<server::ModelDiscoveryCache> model_discovery;
  server::Guarded<std::function<bool(server::BackgroundTask)>>* start_task = nullptr;
  // The loopback ports where local Ollama servers are looked for (pulls, listings), in this order.
  std::vector<uint16_t> ollama_ports{lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()};
  // This device's id and display name as the node keeps them (none: empty).
  const std::string* device_id = nullptr;
  const std::string* device_name = nullptr;
  const std::string* node_id = nullptr;  // the key the node's HTTPS port shows (none: empty)
  // The node's swarm job map (none: no jobs) and the doctor's last report (none: not kept).
  server::Guarded<std::map<uint64_t, nlohmann::json>>* swarm_jobs = nullptr;
  std::shared_ptr<DoctorReportCache> doctor_cache;
  // The swarm job id counter (none: no jobs are made), the writer of the swarm job file (none:
  // not saved), the one running tune, and the application's source folder, two folders below the
  // folder the tune scripts run in (empty: no tune runs).
  server::Guarded<uint64_t>* next_swarm_job_id = nullptr;
  std::shared_ptr<server::SwarmJobSaver> swarm_job_saver;
  std::shared_ptr<TuneSlot> tune_slot;
  std::filesystem::path app_source_folder;
  // The chat's one context-window resolution for `model` served on the lane `port`, for an empty
  // prompt: what a turn on that model plans with (none: nothing is resolved).
  std::function<lanes::ContextWindowResolution(const std::string& model, uint16_t port)> resolve_window;
  // The model chat uses now, as the chat resolves it (the stored choice while something serves or
  // will serve it, else the best usable model); none: the stored choice as it stands.
  std::function<boost::asio::awaitable<std::string>()> resolve_active_model;
};

}  // namespace sivo::api::models
