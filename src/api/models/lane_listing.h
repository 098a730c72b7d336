// The lane listing of GET /api/gpu/lanes: one record per local model lane the node knows (the main
// lane, the operator lane when it has its own port, then the lanes registered by hand), what each
// was configured to run beside what really runs on its port (the process, its GPUs, the loaded
// model, the launch settings from its command line), the operator lane's persisted drift record,
// and the models of the local Ollama servers with the role each plays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models/models_deps.h"
#include "core/http_client.h"
#include "db/database.h"
#include "lanes/gpu_lanes.h"
#include "lanes/lane_api_keys.h"
#include "server/route_table.h"

namespace sivo::api::models {

struct LaneRuntimeRecord {
  std::string id;
  std::string role;
  std::string configured_model;
  std::string configured_gpu;
  uint16_t port = 0;
  std::string status = "stopped";  // "running" when the lane answers its health probe
  std::optional<std::string> loaded_model;
  std::optional<std::string> model_path;
  std::optional<uint32_t> pid;
  std::vector<uint32_t> actual_gpus;             // ascending, unique
  std::vector<std::string> actual_gpu_uuids;     // ascending, unique
  std::vector<std::pair<uint32_t, uint64_t>> per_gpu_vram_mb;  // (GPU index, MB), by index
  uint64_t actual_vram_mb = 0;
  bool actually_combined = false;
  bool configured_combined = false;
  std::optional<std::string> drift_reason;
  bool drift = false;
};

// One row of nvidia-smi --query-compute-apps=pid,gpu_uuid,used_memory.
struct GpuProcessMemory {
  uint32_t pid = 0;
  std::string gpu_uuid;
  uint64_t used_mb = 0;
};
// Rows of "pid, uuid, MiB" CSV; rows that do not read are skipped.
std::vector<GpuProcessMemory> parse_compute_apps_csv(std::string_view out);
// "index, uuid" CSV rows as uuid -> index.
std::map<std::string, uint32_t> parse_gpu_uuid_csv(std::string_view out);
// The GPU facts of the record's process from those two tables.
void fill_lane_gpu_use(LaneRuntimeRecord& record, const std::vector<GpuProcessMemory>& apps,
                       const std::map<std::string, uint32_t>& uuid_index);
// "all", "combined", "combine" or "multi" (trimmed, any case), or a text naming two or more GPUs.
bool configured_gpu_is_combined(std::string_view configured_gpu);
// Sets drift_reason and drift from the record's configured and actual facts.
void set_lane_drift(LaneRuntimeRecord& record);

// The launch facts of an engine's argument list (argv[0] first): binary, ctx_per_slot, ctx_total,
// gpu_layers, label, slots, using; null when the list is empty.
nlohmann::json lane_engine_object(const std::vector<std::string>& args);

// The persisted drift record of the operator lane, stored as JSON text with its fields in this order.
struct LaneReconcileState {
  std::string signature;
  uint32_t attempts = 0;
  std::string status;
  std::string reason;
  uint64_t last_attempt_at = 0;  // Unix seconds
  bool operator==(const LaneReconcileState&) const = default;
};
// "gpu_lane_reconcile_" + the role with ASCII letters lower-cased, digits kept and every other
// character one "_", then "_" + the port.
std::string lane_reconcile_key(std::string_view role, uint16_t port);
// Nothing unless the text is an object holding all five fields with their types.
std::optional<LaneReconcileState> parse_lane_reconcile_state(std::string_view text);
std::string lane_reconcile_state_text(const LaneReconcileState& state);
// The state to write for the record at Unix second `now`, or nothing to write. A same-signature
// "reconciling" state older than 120 s backs off; a drifting lane with no state (or another
// configuration) gets a fresh "backed_off" one; a lane whose drift cleared is "matched".
std::optional<LaneReconcileState> reconcile_lane_state(const std::optional<LaneReconcileState>& stored,
                                                       const LaneRuntimeRecord& record, int64_t now);

// What one listing reads; every loopback request and /proc read is blocking.
struct LaneListingInputs {
  db::Database* database = nullptr;
  HttpClient* http = nullptr;
  const lanes::LaneApiKeys* keys = nullptr;  // sent to our own lanes only
  lanes::PortHolds* holds = nullptr;
  uint16_t main_port = 0;
  uint16_t operator_port = 0;
  std::vector<lanes::GpuLane> added_lanes;
  std::map<uint16_t, uint32_t> supervised_pids;  // pids of the engines our supervisor runs, by port
  std::vector<uint16_t> ollama_ports;
  std::filesystem::path proc = "/proc";
  int64_t now = 0;  // Unix seconds
  // nvidia-smi with the arguments: its output on success, nothing when it cannot run or fails.
  std::function<std::optional<std::string>(const std::vector<std::string>&)> nvidia_smi;
};

// The records in listing order, with each lane's process, GPU use, loaded model and drift.
std::vector<LaneRuntimeRecord> collect_lane_runtime_records(const LaneListingInputs& in);
// The listing's inputs as the node has them. The call it returns runs on the blocking pool: it adds
// what it reads there (the HTTP client, lane keys, port holds and the supervisor's engine pids).
std::function<LaneListingInputs()> node_lane_inputs(const ModelsDeps& deps);
// The whole answer {"lanes": [...]} (blocking); writes the operator lane's drift record.
nlohmann::json gpu_lane_listing(const LaneListingInputs& in);

server::RouteTable lane_listing_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
