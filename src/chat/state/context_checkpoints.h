// The context checkpoint map: per conversation, the compaction edits that trims recorded, so the
// next turn replays the same cuts and the kept prefix stays stable. One per node, one lock held
// only for a single take or put (never across other work); two turns of one conversation may
// both take a stale checkpoint, and the later put wins.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "context/compaction_record.h"

namespace sivo::chat {

using ContextCheckpoint = context::CompactionRecord;

class ContextCheckpointMap {
 public:
  // Removes and returns the conversation's checkpoint (empty when none).
  ContextCheckpoint take(int64_t conversation_id);
  // The same, but none when this map holds nothing for the conversation (an empty record put here
  // is held and returned).
  std::optional<ContextCheckpoint> take_held(int64_t conversation_id);
  // Stores it, replacing whatever was put meanwhile.
  void put(int64_t conversation_id, ContextCheckpoint checkpoint);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, ContextCheckpoint> entries_;
};

}  // namespace sivo::chat
