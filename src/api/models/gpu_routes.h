// The GPU inventory route (the machine's NVIDIA GPUs, how full each is, and whether the main lane
// answers at all) and the engine restart route (ends our engine on the main lane port; the lane's
// restart brings it back with the current settings).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "api/models/models_deps.h"
#include "lanes/gpu_inventory.h"
#include "server/route_table.h"

namespace sivo::api::models {

// {"gpus": [...], "llama_server": "running"|"stopped", "multi_gpu_supported": bool}; each GPU
// entry has free_mb, index, name, total_mb, used_mb, utilization and vendor, in the given order.
nlohmann::json gpu_usage_answer(const std::vector<lanes::NvidiaGpuUsage>& gpus, bool lane_answers);

// True when anything on 127.0.0.1:port answers GET /health with an HTTP status line within 2 s,
// whatever the status.
bool lane_answers_http(uint16_t port, const Clock& clock);

server::RouteTable gpu_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
