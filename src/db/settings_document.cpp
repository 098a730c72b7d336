#include "db/settings_document.h"

#include <cmath>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::db {

std::optional<nlohmann::json> SettingsKeyLocks::take_written(const Key& key, std::string_view stored) {
  std::lock_guard lock(written_mutex_);
  for (auto it = written_.begin(); it != written_.end(); ++it) {
    if (it->first != key) continue;
    std::optional<nlohmann::json> found;
    if (it->second.text == stored) found = std::move(it->second.document);
    written_bytes_ -= it->second.text.size();
    written_.erase(it);
    return found;
  }
  return std::nullopt;
}

void SettingsKeyLocks::keep_written(const Key& key, Written written) {
  std::lock_guard lock(written_mutex_);
  for (auto it = written_.begin(); it != written_.end(); ++it) {
    if (it->first != key) continue;
    written_bytes_ -= it->second.text.size();
    written_.erase(it);
    break;
  }
  if (written.text.size() > kKeptTextBytes) return;
  written_bytes_ += written.text.size();
  written_.emplace_front(key, std::move(written));
  while (written_.size() > kKeptDocuments || written_bytes_ > kKeptTextBytes) {
    written_bytes_ -= written_.back().second.text.size();
    written_.pop_back();
  }
}

size_t SettingsKeyLocks::kept_documents() const {
  std::lock_guard lock(written_mutex_);
  return written_.size();
}

namespace {

// `containers` counts the arrays and objects around the value, as the parser's depth limit does.
bool match_parsed_form(nlohmann::json& value, size_t containers) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      if (const int64_t n = value.get<int64_t>(); n >= 0) value = static_cast<uint64_t>(n);
      return true;
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::string:
      return text::is_valid_utf8(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      if (containers + 1 > kMaxJsonDepth) return false;
      for (auto& element : value)
        if (!match_parsed_form(element, containers + 1)) return false;
      return true;
    case nlohmann::json::value_t::object:
      if (containers + 1 > kMaxJsonDepth) return false;
      for (auto it = value.begin(); it != value.end(); ++it)
        if (!text::is_valid_utf8(it.key()) || !match_parsed_form(it.value(), containers + 1)) return false;
      return true;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_unsigned:
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

bool match_parsed_form(nlohmann::json& document) { return match_parsed_form(document, 0); }

nlohmann::json read_setting_document(Database& db, int64_t owner_id, std::string_view key) {
  const auto text = read_setting_row(db, owner_id, key);
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

Status update_setting_document(Database& db, SettingsKeyLocks& locks, int64_t owner_id, std::string_view key,
                               const std::function<Status(nlohmann::json&)>& change) {
  // Declared before the guard, so the document is freed after the lock is released: taking a large
  // document apart costs the next writer of the key no wait.
  nlohmann::json document;
  const SettingsKeyLocks::Key slot{owner_id, std::string(key)};
  const auto held = locks.lock(slot);
  const auto stored = read_setting_row(db, owner_id, key);
  if (auto kept = stored ? locks.take_written(slot, *stored) : std::nullopt) {
    document = std::move(*kept);
  } else if (stored) {
    auto parsed = parse_json(*stored);
    if (parsed) document = std::move(*parsed);
  }
  // A change that fails may have left the document half changed: it is not kept.
  if (auto changed = change(document); !changed) return changed;
  std::string text = dump_json(document);
  if (auto written = upsert_setting(db, nullptr, owner_id, key, text); !written) return written;
  if (match_parsed_form(document)) locks.keep_written(slot, {std::move(text), std::move(document)});
  return {};
}

}  // namespace sivo::db
