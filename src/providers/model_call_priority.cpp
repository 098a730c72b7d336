#include "providers/model_call_priority.h"

namespace sivo::providers {

uint64_t ModelCallPriorityRegistry::register_call() {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  calls_[id] = Entry{};
  return id;
}

void ModelCallPriorityRegistry::unregister_call(uint64_t id) {
  std::lock_guard lock(mutex_);
  calls_.erase(id);
}

void ModelCallPriorityRegistry::set_active(uint64_t id, bool active) {
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(id); it != calls_.end()) it->second.active = active;
}

void ModelCallPriorityRegistry::chat_turn_started() {
  std::lock_guard lock(mutex_);
  bool any_active = false;
  for (auto& [id, entry] : calls_) {
    if (!entry.active) continue;
    entry.yield_requested = true;
    any_active = true;
  }
  if (any_active) hold_until_ = clock_.steady_now() + kChatHold;
}

bool ModelCallPriorityRegistry::chat_priority_requested() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : calls_) {
    if (entry.yield_requested) return true;
  }
  return hold_until_ && clock_.steady_now() < *hold_until_;
}

}  // namespace sivo::providers
