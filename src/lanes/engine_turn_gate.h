// One piece of engine work at a time on a lane's port: a streamed answer or a KV slot action
// (save, restore, erase). The engine parks a request that finds its slot busy and, when the slot
// frees, takes back only one parked request; a parked slot action that runs without using the
// slot then leaves the requests parked behind it waiting for a release that never comes, and they
// hang with the engine idle. Handing the engine its work one piece at a time keeps anything from
// being parked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/permit_pool.h"

namespace sivo::lanes {

// The gates of one node's lane ports (one permit each), each created on first use. The node's
// lane runtime state owns them, so two nodes in one process never wait on each other's engines.
class EngineTurnGates {
 public:
  std::shared_ptr<PermitPool> gate(uint16_t port);

 private:
  std::mutex mutex_;
  std::map<uint16_t, std::shared_ptr<PermitPool>> gates_;
};

}  // namespace sivo::lanes
