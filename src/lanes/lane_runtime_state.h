// LaneRuntimeState: what one node knows about its local model lanes while it runs (its lane ports,
// each lane port's readiness record, engine gate, API key, the context window each lane reported,
// the port holds, the parked lane ports, the node's lane supervisor, its GPU inventory cache and its
// model files' metadata). The application state owns one and shares it with the lane supervisor
// that writes it, so two nodes in one process keep their lanes apart.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "lanes/engine_turn_gate.h"
#include "lanes/gpu_inventory_cache.h"
#include "lanes/gguf_metadata.h"
#include "lanes/gpu_lanes.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_ports.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_window_cache.h"
#include "lanes/parked_lanes.h"
#include "lanes/port_holds.h"

namespace sivo::lanes {

class LaneSupervisor;

// The node's lane supervisor, once the node has started one. The supervisor owns the lane records
// this slot lives in, so the slot only refers to it: it reads as none once the supervisor is gone.
class LaneSupervisorSlot {
 public:
  void set(const std::shared_ptr<LaneSupervisor>& supervisor) {
    std::lock_guard lock(mutex_);
    supervisor_ = supervisor;
  }
  std::shared_ptr<LaneSupervisor> get() const {
    std::lock_guard lock(mutex_);
    return supervisor_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<LaneSupervisor> supervisor_;
};

struct LaneRuntimeState {
  // A state without ports (0 for both) belongs to no node's lanes: nothing is asked on a lane port.
  LaneRuntimeState() : ports{0, 0} {}
  // The node's ports, as init_lane_ports read them from the node's environment.
  explicit LaneRuntimeState(LanePorts node_ports) : ports(node_ports) {}
  LaneRuntimeState(const LaneRuntimeState&) = delete;
  LaneRuntimeState& operator=(const LaneRuntimeState&) = delete;

  // The main and operator lane ports, set when the node is built and fixed for its life.
  LanePorts ports;
  LaneReadinessMap readiness;
  EngineTurnGates turn_gates;
  LaneApiKeys api_keys;
  LaneWindowCache lane_windows;
  PortHolds port_holds;
  LaneSupervisorSlot supervisor;
  // The lane ports the VRAM idle unload stopped.
  ParkedLanes parked;
  // The extra GPU lanes registered by hand (empty at every start).
  GpuLaneList gpu_lanes;
  // The machine's GPUs as last probed (at most two seconds old).
  GpuInventoryCache gpu_inventory;
  // The metadata of the lanes' model files, read once per file version.
  GgufMetadataCache model_metadata;
  // Set by a lane launch that gave the engine one KV pool shared by its slots (--kv-unified), and
  // never cleared: the chat's slot plan and decision reads go by it.
  std::atomic<bool> engine_kv_unified{false};
};

// The GPU inventory through the node's cache: what request handlers and the chat read.
inline std::vector<GpuInventoryEntry> read_gpu_inventory_cached(LaneRuntimeState& state) {
  return state.gpu_inventory.read();
}

}  // namespace sivo::lanes
