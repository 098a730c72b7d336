// Message keys, the left-out list and marker replay.
#include "context/compaction_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "context/text_clip.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

std::optional<std::string> id_field(const json& v) {
  if (v.is_string()) {
    std::string t(text::trim(v.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) return v.dump();
  return std::nullopt;
}

bool same_single_key(const CompactionMarker& m, const MessageKey& key) {
  if (const auto* s = std::get_if<SummarizedMarker>(&m)) return s->key == key;
  if (const auto* d = std::get_if<DroppedMarker>(&m)) return d->key == key;
  return false;
}

void insert_before_first_non_system(MessageList& messages, json message) {
  auto at = std::find_if(messages.begin(), messages.end(),
                         [](const json& m) { return message_role(m) != "system"; });
  messages.insert(at, std::move(message));
}

}  // namespace

std::optional<std::string> message_id(const json& message) {
  if (!message.is_object()) return std::nullopt;
  for (const char* field : {"sivo_mid", "id"}) {
    if (const auto it = message.find(field); it != message.end()) {
      if (auto v = id_field(*it)) return v;
    }
  }
  return std::nullopt;
}

MessageKey message_key(const MessageList& messages, size_t i) {
  const json& m = messages.at(i);
  return MessageKey{message_fingerprint(m), message_id(m), i};
}

std::string record_key_of(const MessageKey& key) {
  if (key.id) return "ev-id-" + *key.id;
  return "ev-" + key.fingerprint + "-" + std::to_string(key.index);
}

std::string record_left_out_message(CompactionRecord& record, const json& message, const MessageKey& key,
                                    bool dropped) {
  std::string rk = record_key_of(key);
  const bool known = std::any_of(record.left_out.begin(), record.left_out.end(),
                                 [&](const LeftOutMessage& e) { return e.record_key == rk; });
  if (!known) {
    const std::string plain = message_plain_text(message);
    record.left_out.push_back(LeftOutMessage{rk, message_role(message), key, clip_text_collapsed(plain, 160),
                                             text::char_count(plain), dropped});
  }
  return rk;
}

void add_compaction_marker(CompactionRecord& record, CompactionMarker marker) {
  if (!std::holds_alternative<FoldedMarker>(marker)) {
    const MessageKey& key = std::holds_alternative<SummarizedMarker>(marker)
                                ? std::get<SummarizedMarker>(marker).key
                                : std::get<DroppedMarker>(marker).key;
    for (const auto& m : record.markers) {
      if (same_single_key(m, key)) return;
    }
  }
  record.markers.push_back(std::move(marker));
}

std::optional<size_t> locate_marked_message(const MessageList& messages, const MessageKey& key) {
  if (messages.empty()) return std::nullopt;
  if (key.id) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (message_id(messages[i]) == key.id) return i;
    }
    return std::nullopt;
  }
  size_t i = std::min(key.index, messages.size() - 1);
  while (true) {
    if (message_fingerprint(messages[i]) == key.fingerprint) return i;
    if (i == 0) return std::nullopt;
    --i;
  }
}

ReplayOutcome replay_compaction_markers(MessageList& messages, const std::vector<CompactionMarker>& markers) {
  ReplayOutcome out;
  for (const auto& marker : markers) {
    if (const auto* s = std::get_if<SummarizedMarker>(&marker)) {
      const auto at = locate_marked_message(messages, s->key);
      if (!at) {
        ++out.misses;
      } else if (message_has_text_content(messages[*at])) {
        messages[*at]["content"] = s->text;
        out.applied = true;
      }
    } else if (const auto* d = std::get_if<DroppedMarker>(&marker)) {
      if (const auto at = locate_marked_message(messages, d->key)) {
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*at));
        out.applied = true;
      } else {
        ++out.misses;
      }
    } else {
      const auto& f = std::get<FoldedMarker>(marker);
      std::vector<size_t> found;
      for (const auto& key : f.keys) {
        if (const auto at = locate_marked_message(messages, key)) {
          found.push_back(*at);
        } else {
          ++out.misses;
        }
      }
      if (found.empty()) continue;
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      for (auto it = found.rbegin(); it != found.rend(); ++it) {
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      insert_before_first_non_system(messages, json{{"role", "system"}, {"content", f.summary}});
      out.applied = true;
    }
  }
  return out;
}

}  // namespace sivo::context
