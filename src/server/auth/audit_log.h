// The audit log: one row per operator tool call that reached the security screens, refused shell
// commands and security-relevant changes, in the `audit_log` table, secrets masked, kept 90 days.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace sivo::server::auth {

inline constexpr size_t kAuditSummaryChars = 400;
inline constexpr size_t kRouteAuditSummaryChars = 200;
inline constexpr int64_t kAuditRetentionSeconds = 7776000;  // 90 days
inline constexpr int64_t kAuditPruneEvery = 500;            // rows between prunes

struct AuditEntry {
  int64_t timestamp = 0;  // Unix seconds
  std::string agent_id;
  std::string tool_name;
  std::string args_summary;
  std::string result;
};

// Creates the table and its time index when missing; errors are ignored.
void ensure_audit_log_table(db::Database& db);

// Inserts one row as given; every 500th row prunes rows older than 90 days before it. The error
// text when the insert failed.
std::optional<std::string> insert_audit_entry(db::Database& db, const AuditEntry& entry);

// One row with the arguments masked and cut to 400 characters; failures are dropped.
void write_audit_entry(db::Database& db, std::string_view agent, std::string_view tool,
                       std::string_view arguments, std::string_view result, int64_t now_unix_seconds);
// A command the shell screen refused: agent "operator", tool "bash", "{command} | {reason}",
// result "blocked".
void write_shell_refusal_audit(db::Database& db, std::string_view command, std::string_view reason,
                               int64_t now_unix_seconds);

// The node's own list of route entries (AppState::route_audit), read when its table cannot be:
// at most 10001 entries, one that holds more than 10000 loses its oldest 5000 before the next is
// added.
inline constexpr size_t kKeptRouteAuditEntries = 10000;
inline constexpr size_t kDroppedRouteAuditEntries = 5000;
class KeptRouteAuditEntries {
 public:
  void add(AuditEntry entry);
  // The newest entries, newest first, at most `limit`.
  std::vector<AuditEntry> newest(size_t limit) const;

 private:
  mutable std::mutex mutex_;
  std::deque<AuditEntry> entries_;
};

// One entry for an action taken through an HTTP route (undo, redo, snapshots, the bypass switch):
// the summary cut to 200 characters, the result "ok"; stored as a row when there is a database (a
// storage error is dropped) and kept in the node's own list when there is one.
void record_route_audit_entry(db::Database* db, KeptRouteAuditEntries* kept, std::string_view agent,
                              std::string_view tool, std::string_view summary, int64_t now_unix_seconds);

// The newest stored entries, newest first (by time, then by insertion), at most `limit`; none
// when the table cannot be read.
std::optional<std::vector<AuditEntry>> read_newest_audit_entries(db::Database& db, size_t limit);

}  // namespace sivo::server::auth
