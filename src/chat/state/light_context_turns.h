// Which conversations may still send a small turn with the light message list: once a turn of a
// conversation needed the full context, its later turns keep the full context.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sivo::chat {

class LightContextTurns {
 public:
  // True when the conversation has no entry yet or its latest turn was light.
  bool may_be_light(int64_t conversation_id) const {
    std::lock_guard lock(mutex_);
    const auto it = latest_was_light_.find(conversation_id);
    return it == latest_was_light_.end() || it->second;
  }
  // Records this turn's result; a full turn stays recorded for every later turn.
  void record(int64_t conversation_id, bool light) {
    std::lock_guard lock(mutex_);
    bool& entry = latest_was_light_.try_emplace(conversation_id, true).first->second;
    entry = entry && light;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int64_t, bool> latest_was_light_;
};

}  // namespace sivo::chat
