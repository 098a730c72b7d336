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
#include <set>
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
// The GPU indices a selection text names: every GPU (0 .. gpu_count - 1) for a blank text, "all",
// "combined", "combine" or "multi" (trimmed, any case); otherwise each piece between "," and "+"
// read as a number after a leading "gpu" and ":" and a leading "cuda" and ":" ("1,2",
// "gpu:0+gpu:1", "cuda:1"); pieces that do not read are skipped, and an index past gpu_count is kept.
std::vector<uint32_t> parse_gpu_selection(std::string_view text, uint32_t gpu_count);
// "all", "combined", "combine" or "multi" whatever the count, or a text naming two or more GPUs.
bool gpu_selection_is_multi(std::string_view text, uint32_t gpu_count);

// One row of nvidia-smi --query-gpu=index,name,memory.total,pcie.link.gen.current,pcie.link.width.current
// (numbers that do not read are 0; a row without an index is skipped).
struct PcieGpuRow {
  uint32_t index = 0;
  std::string name;
  uint64_t memory_total_mb = 0;
  uint32_t pcie_gen = 0;
  uint32_t pcie_width = 0;
};
inline constexpr std::string_view kPcieQuery =
    "--query-gpu=index,name,memory.total,pcie.link.gen.current,pcie.link.width.current";
std::vector<PcieGpuRow> parse_pcie_gpu_rows(std::string_view out);

// The GPUs an all-GPU lane really spans: cards much smaller or slower than the best of the
// selection, or on a narrow or first-generation link, would throttle a tensor split across them,
// so they are left out (all of them failing: the one card of the highest memory x class x link
// weight). `note` is the line that says which were skipped, when some were kept and some not.
struct GpuChoice {
  std::vector<uint32_t> selected;  // ascending, unique
  std::optional<std::string> note;
};
GpuChoice auto_multi_gpu_choice(const std::vector<uint32_t>& selected, const std::vector<PcieGpuRow>& rows);

// What the drift check knows of the machine's GPUs.
struct GpuFacts {
  uint32_t gpu_count = 0;         // the larger of the nvidia-smi UUID map and the driver's GPU list
  std::vector<PcieGpuRow> pcie;   // empty when nvidia-smi cannot say
  bool force_all = false;         // the lanes are to span every selected GPU, chosen or not
};
// The GPUs a lane configured with `gpu` is expected on: its selection, narrowed by the automatic
// multi-GPU choice for an all-GPU selection unless forced (the choice's note is logged).
std::vector<uint32_t> expected_lane_gpus(std::string_view gpu, const GpuFacts& facts);
// Sets configured_combined, drift_reason and drift from the record's configured and actual facts.
void set_lane_drift(LaneRuntimeRecord& record, const GpuFacts& facts);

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
  std::filesystem::path proc_gpus = "/proc/driver/nvidia/gpus";  // the NVIDIA driver's GPU list
  bool force_all_gpus = false;  // SIVO_GPU_FORCE_INCLUDE_ALL, else SIVO_LLAMA_FORCE_ALL_GPUS, is "1"
  // The lane ports an outside health watcher reports as being healed: their lanes are "recovering".
  std::set<uint16_t> self_healing_ports;
  // The chat model as the chat resolves it; none: the stored `active_model` setting.
  std::optional<std::string> chat_model;
};

// The ports the health watcher on the loopback `port` reports in its "/health" answer's
// "/checks/self_healing" object: a member whose "tier" is a text other than "HEALTHY", "DISABLED"
// and "", or whose "wedged" is true, names the 8B chat lane ("llama08b": 18080) or the 9B operator
// lane ("llama9b": 18081). No answer, or one that does not read: none.
std::set<uint16_t> self_healing_lane_ports(HttpClient& http, uint16_t port);
std::set<uint16_t> self_healing_ports_of(const nlohmann::json& health);

// The records in listing order, with each lane's process, GPU use, loaded model and drift.
std::vector<LaneRuntimeRecord> collect_lane_runtime_records(const LaneListingInputs& in);
// The listing's inputs as the node has them. The call it returns runs on the blocking pool: it adds
// what it reads there (the HTTP client, lane keys, port holds and the supervisor's engine pids).
std::function<LaneListingInputs()> node_lane_inputs(const ModelsDeps& deps);
// The whole answer {"lanes": [...]} (blocking); writes the operator lane's drift record.
nlohmann::json gpu_lane_listing(const LaneListingInputs& in);

server::RouteTable lane_listing_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
