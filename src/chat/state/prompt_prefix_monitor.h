// The prompt-prefix monitor: before each model request the turn compares its message list with
// the list last sent for the same conversation and logs where the engine's cached prefix breaks
// (a rewritten message, or oldest turns dropped from the front). It only logs. Beside it, the
// measured KV reuse per conversation (prompt tokens packed and what the engine reprocessed) for
// the context-plan readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/token_estimate.h"

namespace sivo::chat {

struct MessageFingerprint {
  uint64_t hash = 0;
  uint64_t content_bytes = 0;
  bool operator==(const MessageFingerprint&) const = default;
};

// FNV-1a (offset 0x14650fb0739d0383) over the string role ("?" without one), a zero byte and the
// string content (nothing otherwise); the content's byte length (0 when it is no string).
MessageFingerprint fingerprint_message(const nlohmann::json& message);

// At most 64 conversation keys, each with the fingerprints of its last checked list.
class PromptPrefixTable {
 public:
  static constexpr size_t kMaxKeys = 64;
  // Logs "[PromptHead]" and any "[PrefixBreak]" lines, then stores this list under the key.
  void check(std::string_view conversation_key, const context::MessageList& messages);
  size_t size() const;
  bool contains(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<MessageFingerprint>> lists_;
};

struct MeasuredReuse {
  std::chrono::steady_clock::time_point recorded_at;
  uint32_t packed_tokens = 0;
  std::optional<uint64_t> engine_reprocessed_tokens;
};

// Per conversation; emptied completely when it already holds more than 64 entries. Ids of 0 or
// below are ignored.
class MeasuredReuseTable {
 public:
  static constexpr size_t kMaxEntries = 64;
  void record(int64_t conversation_id, uint32_t packed_tokens, std::optional<uint64_t> reprocessed,
              std::chrono::steady_clock::time_point now);
  std::optional<MeasuredReuse> find(int64_t conversation_id) const;
  size_t size() const;
  // At most `count` entries, the most recently recorded first.
  std::vector<std::pair<int64_t, MeasuredReuse>> youngest(size_t count) const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, MeasuredReuse> entries_;
};

// The "measured_reuse" item: conversation_id, packed_tokens, engine_reprocessed_tokens (null when
// unknown), reused_tokens (packed - reprocessed, 0 when more was reprocessed, null when unknown),
// age_ms.
nlohmann::ordered_json measured_reuse_item(int64_t conversation_id, const MeasuredReuse& reuse,
                                           std::chrono::steady_clock::time_point now);

}  // namespace sivo::chat
