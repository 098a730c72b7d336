#include "db/settings_document.h"

#include <cmath>
#include <utility>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_text.h"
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

// Brings the value into its parsed form (see match_parsed_form) and, given `out`, writes it there as
// dump_json writes it, in one walk: a change of a large document then reads it once, not once to
// check it and again to write it. `matches` turns false where no parse gives the value back.
// False when the value holds what neither JSON text nor a parse can hold (binary or discarded):
// `out` is then incomplete. `containers` counts the arrays and objects around the value, as the
// parser's depth limit does.
bool walk_parsed_form(nlohmann::json& value, JsonText* out, size_t containers, bool& matches) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      if (out) out->null();
      return true;
    case nlohmann::json::value_t::boolean:
      if (out) out->boolean(value.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
      if (const int64_t n = value.get<int64_t>(); n >= 0) value = static_cast<uint64_t>(n);
      if (out && value.is_number_unsigned())
        out->number(value.get<uint64_t>());
      else if (out)
        out->number(value.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      if (out) out->number(value.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) matches = false;
      if (out) out->number(value.get<double>());
      return true;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!text::is_valid_utf8(text)) matches = false;
      if (out) out->string(text);
      return true;
    }
    case nlohmann::json::value_t::array:
      if (containers + 1 > kMaxJsonDepth) matches = false;
      if (out) out->begin_array();
      for (auto& element : value)
        if (!walk_parsed_form(element, out, containers + 1, matches)) return false;
      if (out) out->end_array();
      return true;
    case nlohmann::json::value_t::object:
      if (containers + 1 > kMaxJsonDepth) matches = false;
      if (out) out->begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!text::is_valid_utf8(it.key())) matches = false;
        if (out) out->key(it.key());
        if (!walk_parsed_form(it.value(), out, containers + 1, matches)) return false;
      }
      if (out) out->end_object();
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      matches = false;
      return false;
  }
  matches = false;
  return false;
}

// The document's compact text, as dump_json writes it, and whether the document is now in its
// parsed form.
std::pair<std::string, bool> dump_parsed_form(nlohmann::json& document, size_t expected_bytes) {
  JsonText out(expected_bytes);
  bool matches = true;
  if (walk_parsed_form(document, &out, 0, matches)) return {out.take(), matches};
  return {dump_json(document), false};
}

}  // namespace

bool match_parsed_form(nlohmann::json& document) {
  bool matches = true;
  return walk_parsed_form(document, nullptr, 0, matches) && matches;
}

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
  auto [text, parsed_form] = dump_parsed_form(document, stored ? stored->size() + 256 : 256);
  if (auto written = upsert_setting(db, nullptr, owner_id, key, text); !written) return written;
  if (parsed_form) locks.keep_written(slot, {std::move(text), std::move(document)});
  return {};
}

}  // namespace sivo::db
