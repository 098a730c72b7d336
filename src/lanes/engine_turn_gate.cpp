#include "lanes/engine_turn_gate.h"

namespace sivo::lanes {

std::shared_ptr<PermitPool> EngineTurnGates::gate(uint16_t port) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[port];
  if (!gate) gate = PermitPool::create(1);
  return gate;
}

}  // namespace sivo::lanes
