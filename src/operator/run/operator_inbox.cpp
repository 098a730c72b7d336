#include "operator/run/operator_inbox.h"

#include <set>

#include "core/json.h"
#include "core/json_watch.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/settings_store.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr const char* kInboxKey = "operator_inbox";

std::optional<std::string> stored_inbox(db::Database& db) {
  return db::get_setting(db, nullptr, kOwnerAccountId, kInboxKey);
}

std::vector<OperatorInboxEntry> read_inbox(db::Database& db) {
  const std::optional<std::string> stored = stored_inbox(db);
  return stored ? parse_operator_inbox(*stored) : std::vector<OperatorInboxEntry>{};
}

void write_inbox(db::Database& db, const std::vector<OperatorInboxEntry>& entries) {
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, kInboxKey, serialize_operator_inbox(entries));
}

std::optional<OperatorInboxEntry> entry_of(const json& item, bool duplicate_key) {
  OperatorInboxEntry entry;
  if (item.is_string()) {
    entry.msg = item.get<std::string>();
  } else if (item.is_array()) {
    if (item.empty() || item.size() > 3 || !item[0].is_string()) return std::nullopt;
    entry.msg = item[0].get<std::string>();
    if (item.size() > 1) {
      if (item[1].is_string())
        entry.to = item[1].get<std::string>();
      else if (!item[1].is_null())
        return std::nullopt;
    }
    if (item.size() > 2) {
      if (!item[2].is_number_unsigned()) return std::nullopt;
      entry.at = item[2].get<uint64_t>();
    }
  } else if (item.is_object()) {
    if (duplicate_key) return std::nullopt;
    const auto msg = item.find("msg");
    if (msg == item.end() || !msg->is_string()) return std::nullopt;
    entry.msg = msg->get<std::string>();
    if (const auto to = item.find("to"); to != item.end()) {
      if (to->is_string())
        entry.to = to->get<std::string>();
      else if (!to->is_null())
        return std::nullopt;
    }
    if (const auto at = item.find("at"); at != item.end()) {
      if (!at->is_number_unsigned()) return std::nullopt;
      entry.at = at->get<uint64_t>();
    }
    // The account that posted it; an entry without one is the owner's.
    if (const auto account = item.find("account_id"); account != item.end()) {
      if (!account->is_number_integer()) return std::nullopt;
      entry.account_id = account->get<int64_t>();
    }
  } else {
    return std::nullopt;
  }
  if (text::trim(entry.msg).empty()) return std::nullopt;
  return entry;
}

}  // namespace

json operator_inbox_entry_json(const OperatorInboxEntry& entry) {
  json out = {{"msg", entry.msg}, {"at", entry.at}, {"account_id", entry.account_id}};
  if (entry.to) out["to"] = *entry.to;
  return out;
}

std::vector<OperatorInboxEntry> parse_operator_inbox(std::string_view text) {
  std::vector<OperatorInboxEntry> out;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed == "[]") return out;
  // Which elements of the top-level array name a key twice.
  std::vector<std::set<std::string>> open;
  std::vector<bool> open_is_object;
  std::set<size_t> duplicated;
  size_t element = 0;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        open_is_object.push_back(true);
        break;
      case json::parse_event_t::array_start:
        open.emplace_back();
        open_is_object.push_back(false);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) {
          open.pop_back();
          open_is_object.pop_back();
        }
        break;
      case json::parse_event_t::key:
        if (open.size() == 2 && open_is_object[1] && parsed.is_string() &&
            !open[1].insert(parsed.get<std::string>()).second)
          duplicated.insert(element);
        break;
      case json::parse_event_t::value:
        break;
    }
    // The end of one element of the top-level array.
    if (depth == 1 && (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                       event == json::parse_event_t::array_end))
      ++element;
    return true;
  };
  const json list = parse_json_watched(trimmed, watch);
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size(); ++i)
    if (auto entry = entry_of(list[i], duplicated.contains(i))) out.push_back(std::move(*entry));
  return out;
}

std::string serialize_operator_inbox(const std::vector<OperatorInboxEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json item;
    item["msg"] = entry.msg;
    if (entry.to) item["to"] = *entry.to;
    item["at"] = entry.at;
    item["account_id"] = entry.account_id;
    list.push_back(std::move(item));
  }
  try {
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "[]";
  }
}

std::vector<OperatorInboxEntry> pruned_operator_inbox(std::vector<OperatorInboxEntry> entries,
                                                      std::string_view session_id, uint64_t now_ms) {
  const std::string ending(text::trim(session_id));
  std::vector<OperatorInboxEntry> kept;
  for (auto& entry : entries) {
    const std::string to = entry.to ? std::string(text::trim(*entry.to)) : std::string();
    if (!ending.empty() && to == ending) continue;
    if (entry.at != 0 && entry.at < now_ms && now_ms - entry.at > kOperatorInboxMaxAgeMs) continue;
    kept.push_back(std::move(entry));
  }
  if (kept.size() > kOperatorInboxCap)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kOperatorInboxCap));
  return kept;
}

size_t prune_operator_inbox(db::Database& db, db::SettingsKeyLocks& locks, std::string_view session_id,
                            uint64_t now_ms) {
  const auto held = locks.lock({kOwnerAccountId, kInboxKey});
  const std::optional<std::string> stored = stored_inbox(db);
  if (!stored) return 0;
  // A value that is not a list is no inbox this module wrote: it stays for a person to look at.
  if (const auto list = parse_json(*stored); !list || !list->is_array()) return 0;
  const std::vector<OperatorInboxEntry> kept =
      pruned_operator_inbox(parse_operator_inbox(*stored), session_id, now_ms);
  if (text::trim(*stored) != serialize_operator_inbox(kept)) write_inbox(db, kept);
  return kept.size();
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
