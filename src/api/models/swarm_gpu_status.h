// The swarm pages' GPU cards: per GPU its memory, load, temperature and power from nvidia-smi (or,
// when the tool cannot report, the NVIDIA driver's GPU list with the reason telemetry is missing),
// the model each local lane really runs there, and how many swarm jobs run and wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "core/result.h"
#include "lanes/gpu_inventory.h"
#include "server/route_table.h"

namespace sivo::api::models {

struct GpuTelemetryRow {
  uint32_t index = 0;
  std::string name;
  uint64_t vram_total_mb = 0;
  uint64_t vram_used_mb = 0;
  uint64_t vram_free_mb = 0;
  uint32_t gpu_util = 0;
  uint32_t temperature = 0;
  float power_draw = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> bus;
  std::optional<std::string> degraded_reason;
  std::optional<std::string> loaded_model;
  bool loaded_model_verified = false;
  std::optional<std::string> model_source;
  std::optional<std::string> model_scope;
  std::optional<uint16_t> runtime_port;
};

// One GPU as the NVIDIA kernel driver describes it (texts empty when absent).
struct ProcNvidiaGpu {
  std::string model;
  std::string gpu_uuid;
  std::string bus_location;
  uint32_t device_minor = 0;
};

// What one lane puts on one GPU.
struct LaneGpuAssignment {
  std::string model;
  std::string role;
  uint32_t gpu_index = 0;
  uint16_t port = 0;
};

// The telemetry query, before its format argument.
inline constexpr std::string_view kGpuTelemetryQuery =
    "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,temperature.gpu,power.draw";

// One row per line with at least 8 fields and an unsigned index; other numbers not read are 0.
std::vector<GpuTelemetryRow> parse_gpu_telemetry_rows(std::string_view out);
// The entries of `root` (/proc/driver/nvidia/gpus) whose "information" file names a device minor,
// sorted by it; none when the folder cannot be read.
std::vector<ProcNvidiaGpu> read_proc_nvidia_gpus(const std::filesystem::path& root);
// Why a driver-listed GPU has no telemetry, from the text of an nvidia-smi run that exited non-zero
// (its trimmed output and error joined by a line break) and the driver's version file.
std::string telemetry_failure_reason(std::string_view text, const std::filesystem::path& version_file);

using NvidiaSmiRun = std::function<Result<lanes::NvidiaSmiOutput>(const std::vector<std::string>&)>;

struct SwarmGpuStatusInputs {
  uint64_t running_jobs = 0;
  uint64_t queued_jobs = 0;
  std::vector<LaneGpuAssignment> assignments;  // in lane order
  NvidiaSmiRun nvidia_smi;
  std::filesystem::path proc_gpus = "/proc/driver/nvidia/gpus";
  std::filesystem::path driver_version = "/proc/driver/nvidia/version";
};

// The answer {"gpus", "queued_jobs", "running_jobs", "status"} (blocking: runs nvidia-smi).
nlohmann::json swarm_gpu_status(const SwarmGpuStatusInputs& in);

// The swarm models list: the catalogue's entries without "path", then each model of the Ollama
// /api/tags answer that no catalogue entry names exactly, as {"name", "size"}.
std::vector<nlohmann::json> swarm_models_list(std::vector<nlohmann::json> catalogue,
                                              const std::optional<nlohmann::json>& tags);
// Marks each entry "served" (a served name matches), "active", and a local model not served with
// its "status_hint".
void mark_swarm_models(std::vector<nlohmann::json>& models, const std::vector<std::string>& served,
                       std::string_view active);
// {"gpus": {<the status's first card key, or "local">: {"models": models}}}.
nlohmann::json swarm_models_answer(const nlohmann::json& gpu_status, std::vector<nlohmann::json> models);

// GET /swarm/status, /api/swarm/status, /swarm/gpus and /api/swarm/gpus; GET /swarm/models,
// /api/swarm/models and their /detailed forms.
server::RouteTable swarm_gpu_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
