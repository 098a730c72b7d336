// The context checkpoint map.
#include "chat/state/context_checkpoints.h"

#include <utility>

namespace sivo::chat {

ContextCheckpoint ContextCheckpointMap::take(int64_t conversation_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return {};
  ContextCheckpoint out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::optional<ContextCheckpoint> ContextCheckpointMap::take_held(int64_t conversation_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return std::nullopt;
  ContextCheckpoint out = std::move(it->second);
  entries_.erase(it);
  return out;
}

void ContextCheckpointMap::put(int64_t conversation_id, ContextCheckpoint checkpoint) {
  std::lock_guard lock(mutex_);
  entries_[conversation_id] = std::move(checkpoint);
}

size_t ContextCheckpointMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace sivo::chat
