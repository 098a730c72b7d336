// What fitting and compaction left out of a conversation: stable keys of messages, the messages
// kept "on record" with a preview, and the markers (summarised, dropped, folded) that are replayed
// onto the full history the next time it is loaded, so earlier decisions repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "context/token_estimate.h"

namespace sivo::context {

struct MessageKey {
  std::string fingerprint;
  std::optional<std::string> id;
  size_t index = 0;

  bool operator==(const MessageKey&) const = default;
};

struct LeftOutMessage {
  std::string record_key;
  std::string role;
  MessageKey key;
  std::string preview;
  uint64_t text_chars = 0;
  bool dropped = false;
};

struct SummarizedMarker {
  MessageKey key;
  std::string text;
};
struct DroppedMarker {
  MessageKey key;
};
struct FoldedMarker {
  std::vector<MessageKey> keys;
  std::string summary;
};
using CompactionMarker = std::variant<SummarizedMarker, DroppedMarker, FoldedMarker>;

struct CompactionRecord {
  std::vector<CompactionMarker> markers;
  std::vector<LeftOutMessage> left_out;
  uint64_t replay_misses = 0;
};

// `sivo_mid`, then `id`: a trimmed non-empty string or a number's decimal text.
std::optional<std::string> message_id(const nlohmann::json& message);
MessageKey message_key(const MessageList& messages, size_t i);
// "ev-id-<id>", or "ev-<fingerprint>-<index>" without an id.
std::string record_key_of(const MessageKey& key);

// Appends the entry unless its record key is already on record; returns the record key.
std::string record_left_out_message(CompactionRecord& record, const nlohmann::json& message,
                                    const MessageKey& key, bool dropped);
// Summarized and Dropped markers with an equal key are added once; Folded always.
void add_compaction_marker(CompactionRecord& record, CompactionMarker marker);
// By id from the start; else by fingerprint backwards from the key's index (or the last message).
std::optional<size_t> locate_marked_message(const MessageList& messages, const MessageKey& key);

struct ReplayOutcome {
  bool applied = false;
  uint64_t misses = 0;
};
ReplayOutcome replay_compaction_markers(MessageList& messages, const std::vector<CompactionMarker>& markers);

// The record as it is stored: {"markers": [{"kind": "summarized"|"dropped"|"folded", ...}],
// "left_out": [...], "replay_misses": n}.
nlohmann::json compaction_record_json(const CompactionRecord& record);
// The record a stored text holds; none when it is not one (a wrong type anywhere refuses it all).
std::optional<CompactionRecord> compaction_record_from_json(const nlohmann::json& stored);
// Nothing left out and nothing to replay.
bool compaction_record_empty(const CompactionRecord& record);

}  // namespace sivo::context
