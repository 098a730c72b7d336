// One piece of engine work at a time on a lane's port: a streamed answer or a KV slot action
// (save, restore, erase). The engine parks a request that finds its slot busy and, when the slot
// frees, takes back only one parked request; a parked slot action that runs without using the
// slot then leaves the requests parked behind it waiting for a release that never comes, and they
// hang with the engine idle. Handing the engine its work one piece at a time keeps anything from
// being parked.
#pragma once

#include <cstdint>
#include <memory>

#include "core/permit_pool.h"

namespace sivo::lanes {

// The process-wide gate of a port (one permit), created on first use.
std::shared_ptr<PermitPool> engine_turn_gate(uint16_t port);

}  // namespace sivo::lanes
