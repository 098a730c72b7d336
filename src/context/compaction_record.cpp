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

namespace {

json key_json(const MessageKey& key) {
  json out{{"fingerprint", key.fingerprint}, {"index", key.index}};
  if (key.id) out["id"] = *key.id;
  return out;
}

std::optional<MessageKey> key_from(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto fp = v.find("fingerprint");
  const auto index = v.find("index");
  if (fp == v.end() || !fp->is_string() || index == v.end() || !index->is_number_unsigned())
    return std::nullopt;
  MessageKey key{fp->get<std::string>(), std::nullopt, index->get<size_t>()};
  if (const auto id = v.find("id"); id != v.end()) {
    if (!id->is_string()) return std::nullopt;
    key.id = id->get<std::string>();
  }
  return key;
}

std::optional<std::string> text_of(const json& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<CompactionMarker> marker_from(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto kind = text_of(v, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "folded") {
    const auto keys = v.find("keys");
    const auto summary = text_of(v, "summary");
    if (keys == v.end() || !keys->is_array() || !summary) return std::nullopt;
    FoldedMarker folded{{}, *summary};
    for (const json& k : *keys) {
      auto key = key_from(k);
      if (!key) return std::nullopt;
      folded.keys.push_back(std::move(*key));
    }
    return folded;
  }
  auto key = key_from(v.value("key", json()));
  if (!key) return std::nullopt;
  if (*kind == "dropped") return DroppedMarker{std::move(*key)};
  if (*kind != "summarized") return std::nullopt;
  const auto text = text_of(v, "text");
  if (!text) return std::nullopt;
  return SummarizedMarker{std::move(*key), *text};
}

std::optional<LeftOutMessage> left_out_from(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto record_key = text_of(v, "record_key");
  auto role = text_of(v, "role");
  auto preview = text_of(v, "preview");
  auto key = key_from(v.value("key", json()));
  const auto chars = v.find("text_chars");
  const auto dropped = v.find("dropped");
  if (!record_key || !role || !preview || !key || chars == v.end() || !chars->is_number_unsigned() ||
      dropped == v.end() || !dropped->is_boolean())
    return std::nullopt;
  return LeftOutMessage{std::move(*record_key), std::move(*role), std::move(*key), std::move(*preview),
                        chars->get<uint64_t>(), dropped->get<bool>()};
}

}  // namespace

json compaction_record_json(const CompactionRecord& record) {
  json markers = json::array();
  for (const CompactionMarker& m : record.markers) {
    if (const auto* s = std::get_if<SummarizedMarker>(&m))
      markers.push_back({{"kind", "summarized"}, {"key", key_json(s->key)}, {"text", s->text}});
    else if (const auto* d = std::get_if<DroppedMarker>(&m))
      markers.push_back({{"kind", "dropped"}, {"key", key_json(d->key)}});
    else if (const auto* f = std::get_if<FoldedMarker>(&m)) {
      json keys = json::array();
      for (const MessageKey& k : f->keys) keys.push_back(key_json(k));
      markers.push_back({{"kind", "folded"}, {"keys", std::move(keys)}, {"summary", f->summary}});
    }
  }
  json left_out = json::array();
  for (const LeftOutMessage& l : record.left_out)
    left_out.push_back({{"record_key", l.record_key},
                        {"role", l.role},
                        {"key", key_json(l.key)},
                        {"preview", l.preview},
                        {"text_chars", l.text_chars},
                        {"dropped", l.dropped}});
  return json{{"markers", std::move(markers)},
              {"left_out", std::move(left_out)},
              {"replay_misses", record.replay_misses}};
}

std::optional<CompactionRecord> compaction_record_from_json(const json& stored) {
  if (!stored.is_object()) return std::nullopt;
  const auto markers = stored.find("markers");
  const auto left_out = stored.find("left_out");
  const auto misses = stored.find("replay_misses");
  if (markers == stored.end() || !markers->is_array() || left_out == stored.end() || !left_out->is_array() ||
      misses == stored.end() || !misses->is_number_unsigned())
    return std::nullopt;
  CompactionRecord record;
  record.replay_misses = misses->get<uint64_t>();
  for (const json& m : *markers) {
    auto marker = marker_from(m);
    if (!marker) return std::nullopt;
    record.markers.push_back(std::move(*marker));
  }
  for (const json& l : *left_out) {
    auto entry = left_out_from(l);
    if (!entry) return std::nullopt;
    record.left_out.push_back(std::move(*entry));
  }
  return record;
}

bool compaction_record_empty(const CompactionRecord& record) {
  return record.markers.empty() && record.left_out.empty();
}

}  // namespace sivo::context
