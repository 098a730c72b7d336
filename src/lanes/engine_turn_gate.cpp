#include "lanes/engine_turn_gate.h"

#include <map>
#include <mutex>

namespace sivo::lanes {

std::shared_ptr<PermitPool> engine_turn_gate(uint16_t port) {
  static std::mutex mutex;
  static std::map<uint16_t, std::shared_ptr<PermitPool>> gates;
  std::lock_guard lock(mutex);
  auto& gate = gates[port];
  if (!gate) gate = PermitPool::create(1);
  return gate;
}

}  // namespace sivo::lanes
