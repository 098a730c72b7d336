// The operator inbox: messages the person leaves for a running operator, kept as one settings row
// (`operator_inbox`) of the owner, each entry carrying the account it came from. Posting appends
// (the newest 200 are kept); a run takes the entries of its account meant for it or for any run;
// a starting and an ending run prune it. Every change holds the row's settings lock, so a message
// posted while a run takes or prunes its entries is kept. This module is the row's one reader and
// writer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"

namespace sivo::db {
class Database;
class SettingsKeyLocks;
}  // namespace sivo::db

namespace sivo::operator_ {

inline constexpr size_t kOperatorInboxCap = 200;
// An entry posted longer ago than this (six hours) is stale: no run takes it any more.
inline constexpr uint64_t kOperatorInboxMaxAgeMs = 21'600'000;

struct OperatorInboxEntry {
  std::string msg;
  std::optional<std::string> to;  // the run it is for; none: any run
  uint64_t at = 0;                // Unix milliseconds
  int64_t account_id = kOwnerAccountId;
};

nlohmann::json operator_inbox_entry_json(const OperatorInboxEntry& entry);

// The entries a stored text holds, in order; never fails. An element is a string (the message), an
// array [msg, to, at] or an object {msg, to, at, account_id}; one of the wrong shape, with a field
// of the wrong type, a key given twice or a blank message gives no entry. Unreadable text: none.
std::vector<OperatorInboxEntry> parse_operator_inbox(std::string_view text);
// The stored text: a compact array of {msg, to (left out when absent), at, account_id}; "[]" when
// empty.
std::string serialize_operator_inbox(const std::vector<OperatorInboxEntry>& entries);
// The one prune policy: the entries addressed to the run `session_id` (trimmed; a blank id drops
// none) go, and so does every entry posted more than six hours before `now_ms` (a time of 0 or in
// the future stays); of the rest the newest 200 are kept, in order.
std::vector<OperatorInboxEntry> pruned_operator_inbox(std::vector<OperatorInboxEntry> entries,
                                                      std::string_view session_id, uint64_t now_ms);
// The prune of a starting or a finished run, on the stored row: the row is written only when its
// text changes, and a stored value that is not a JSON list is left as it is (nothing of it is
// lost). The number of entries left.
size_t prune_operator_inbox(db::Database& db, db::SettingsKeyLocks& locks, std::string_view session_id,
                            uint64_t now_ms);

// Appends the entry; the number of entries now in the inbox.
size_t append_operator_inbox_entry(db::Database& db, db::SettingsKeyLocks& locks, OperatorInboxEntry entry);
// Takes the account's entries for the run `session_id` (or for any run) out of the inbox, in order.
std::vector<OperatorInboxEntry> post_operator_inbox_entry(db::Database& db, db::SettingsKeyLocks& locks,
                                                          int64_t account_id, const std::string& session_id);

}  // namespace sivo::operator_
