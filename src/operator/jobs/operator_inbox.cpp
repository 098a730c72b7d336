#include "operator/jobs/operator_inbox.h"

#include "core/json.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/settings_store.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr const char* kInboxKey = "operator_inbox";

std::vector<OperatorInboxEntry> read_inbox(db::Database& db) {
  std::vector<OperatorInboxEntry> entries;
  const std::optional<std::string> stored = db::get_setting(db, nullptr, kOwnerAccountId, kInboxKey);
  if (!stored) return entries;
  Result<json> list = parse_json(*stored);
  if (!list || !list->is_array()) return entries;
  for (const auto& item : *list) {
    if (!item.is_object() || !item.value("msg", json()).is_string()) continue;
    OperatorInboxEntry entry;
    entry.msg = item["msg"].get<std::string>();
    if (item.value("to", json()).is_string()) entry.to = item["to"].get<std::string>();
    if (item.value("at", json()).is_number_unsigned()) entry.at = item["at"].get<uint64_t>();
    if (item.value("account_id", json()).is_number_integer())
      entry.account_id = item["account_id"].get<int64_t>();
    entries.push_back(std::move(entry));
  }
  return entries;
}

void write_inbox(db::Database& db, const std::vector<OperatorInboxEntry>& entries) {
  json list = json::array();
  for (const auto& entry : entries) list.push_back(operator_inbox_entry_json(entry));
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, kInboxKey, dump_json(list));
}

}  // namespace

json operator_inbox_entry_json(const OperatorInboxEntry& entry) {
  json out = {{"msg", entry.msg}, {"at", entry.at}, {"account_id", entry.account_id}};
  if (entry.to) out["to"] = *entry.to;
  return out;
}

size_t append_operator_inbox_entry(db::Database& db, db::SettingsKeyLocks& locks, OperatorInboxEntry entry) {
  const auto held = locks.lock({kOwnerAccountId, kInboxKey});
  std::vector<OperatorInboxEntry> entries = read_inbox(db);
  entries.push_back(std::move(entry));
  if (entries.size() > kOperatorInboxCap)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kOperatorInboxCap));
  write_inbox(db, entries);
  return entries.size();
}

std::vector<OperatorInboxEntry> post_operator_inbox_entry(db::Database& db, db::SettingsKeyLocks& locks,
                                                          int64_t account_id, const std::string& session_id) {
  const std::string current(text::trim(session_id));
  const auto held = locks.lock({kOwnerAccountId, kInboxKey});
  std::vector<OperatorInboxEntry> taken;
  std::vector<OperatorInboxEntry> kept;
  for (auto& entry : read_inbox(db)) {
    const std::string to = entry.to ? std::string(text::trim(*entry.to)) : std::string();
    const bool for_this_run = to.empty() || (!current.empty() && to == current);
    (entry.account_id == account_id && for_this_run ? taken : kept).push_back(std::move(entry));
  }
  if (!taken.empty()) write_inbox(db, kept);
  return taken;
}

}  // namespace sivo::operator_
