#include "operator/run/operator_inbox.h"

#include "core/json.h"
#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kInboxKey = "operator_inbox";

std::string trimmed_text(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>()))
                                              : "";
}

}  // namespace

std::optional<json> prune_operator_inbox(std::string_view stored, std::string_view raw_session,
                                         int64_t now_ms) {
  auto parsed = parse_json(stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const std::string session(text::trim(raw_session));
  json kept = json::array();
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) {
      kept.push_back(entry);
      continue;
    }
    const std::string to = trimmed_text(entry, "to");
    if (!session.empty() && !to.empty() && to == session) continue;
    const auto at = entry.find("at");
    const int64_t at_ms = at != entry.end() && at->is_number_integer() ? at->get<int64_t>() : 0;
    if (at_ms != 0 && now_ms - at_ms > kInboxMaxAgeMs) continue;
    kept.push_back(entry);
  }
  if (kept.size() > kInboxKept)
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kInboxKept));
  return kept;
}

bool prune_stored_operator_inbox(db::Database& db, std::string_view session_id, int64_t now_ms) {
  const auto stored = db::read_setting_row(db, kOwnerAccountId, kInboxKey);
  if (!stored) return false;
  const auto pruned = prune_operator_inbox(*stored, session_id, now_ms);
  if (!pruned) return false;
  const std::string text = dump_json(*pruned);
  if (text == *stored) return false;
  auto writer = db.lock_database_connection();
  auto stmt = db::Statement::prepare_cached(writer,
                                            "UPDATE settings SET value = ?1, updated_at = datetime('now') "
                                            "WHERE user_id = ?2 AND key = ?3 AND value = ?4");
  if (!stmt) return false;
  stmt->bind_in_order(std::string_view(text), kOwnerAccountId, kInboxKey, std::string_view(*stored));
  return stmt->run() && stmt->changes() > 0;
}

}  // namespace sivo::operator_
