#include "db/settings_document.h"

#include "core/json.h"
#include "db/settings_store.h"

namespace sivo::db {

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
  const auto held = locks.lock({owner_id, std::string(key)});
  document = read_setting_document(db, owner_id, key);
  if (auto changed = change(document); !changed) return changed;
  return upsert_setting(db, nullptr, owner_id, key, dump_json(document));
}

}  // namespace sivo::db
