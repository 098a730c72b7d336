#include "db/stores/account_removal.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/json_depth.h"
#include "core/text.h"
#include "db/row_reading.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/statement_run.h"

namespace sivo::db {
namespace {

// ?1 is the JSON array of the account's user ids; every statement reads them through json_each.
#define SIVO_UIDS "(SELECT value FROM json_each(?1))"
#define SIVO_CONV "(SELECT id FROM conversations WHERE user_id IN " SIVO_UIDS ")"
#define SIVO_TASK "(SELECT task_hash FROM operator_resume_states WHERE conversation_id IN " SIVO_CONV ")"
#define SIVO_MEM "(SELECT id FROM memory WHERE user_id IN " SIVO_UIDS ")"
#define SIVO_PROJ "(SELECT id FROM autonomy_projects WHERE user_id IN " SIVO_UIDS ")"
#define SIVO_WS "(SELECT id FROM workspaces WHERE user_id IN " SIVO_UIDS ")"

struct RowKind {
  const char* count_key;  // nullptr: counted under another key
  const char* table;
  const char* where;
};

// The deletions, in the order they run.
constexpr RowKind kRowKinds[] = {
    {nullptr, "sync_log",
     "table_name = 'messages' AND row_id IN (SELECT id FROM messages WHERE conversation_id IN " SIVO_CONV
     ")"},
    {nullptr, "sync_log",
     "table_name = 'operator_events' AND row_id IN (SELECT id FROM operator_events WHERE conversation_id "
     "IN " SIVO_CONV ")"},
    // A malformed data text is not this account's row and never fails the removal.
    {nullptr, "sync_log",
     "table_name = 'operator_sessions' AND (CASE WHEN json_valid(data) THEN json_extract(data, "
     "'$.conversation_id') "
     "END) IN " SIVO_CONV},
    {nullptr, "sync_log", "table_name = 'conversations' AND row_id IN " SIVO_CONV},
    {nullptr, "sync_log", "table_name = 'memory' AND row_id IN " SIVO_MEM},
    {nullptr, "sync_set_aside", "user_id IN " SIVO_UIDS},
    {"messages", "messages", "conversation_id IN " SIVO_CONV},
    {"transcripts", "transcripts", "conversation_id IN " SIVO_CONV},
    {"context_snapshots", "conversation_context_snapshots", "conversation_id IN " SIVO_CONV},
    {"usage_rows", "conversation_usage", "conversation_id IN " SIVO_CONV},
    {"operator_events", "operator_events", "conversation_id IN " SIVO_CONV},
    {"chat_client_turns", "chat_client_turns", "conversation_id IN " SIVO_CONV " OR user_id IN " SIVO_UIDS},
    {"goal_nodes", "goal_nodes", "task_hash IN " SIVO_TASK},
    {"task_ledger", "task_ledger", "task_hash IN " SIVO_TASK},
    {"operator_resume_states", "operator_resume_states", "conversation_id IN " SIVO_CONV},
    {"operator_sessions", "operator_sessions", "conversation_id IN " SIVO_CONV},
    {"conversations", "conversations", "user_id IN " SIVO_UIDS},
    {"memory_embeddings", "memory_embeddings", "user_id IN " SIVO_UIDS " OR memory_id IN " SIVO_MEM},
    {"memory_edges", "memory_edges",
     "user_id IN " SIVO_UIDS " OR source_id IN " SIVO_MEM " OR target_id IN " SIVO_MEM},
    {"memory_history", "memory_history", "user_id IN " SIVO_UIDS},
    {"memory_inbox", "memory_inbox", "user_id IN " SIVO_UIDS},
    {"memories", "memory", "user_id IN " SIVO_UIDS},
    {"reminders", "reminders", "user_id IN " SIVO_UIDS},
    {"tasks", "tasks", "user_id IN " SIVO_UIDS},
    {"devices", "devices", "user_id IN " SIVO_UIDS},
    {"autonomy_tasks", "autonomy_project_tasks", "user_id IN " SIVO_UIDS " OR project_id IN " SIVO_PROJ},
    {"autonomy_episodes", "autonomy_project_episodes",
     "user_id IN " SIVO_UIDS " OR project_id IN " SIVO_PROJ},
    {"autonomy_projects", "autonomy_projects", "user_id IN " SIVO_UIDS},
    {"workspace_items", "workspace_items", "workspace_id IN " SIVO_WS},
    {"workspaces", "workspaces", "user_id IN " SIVO_UIDS},
    {"sub_accounts", "sub_accounts", "owner_id IN " SIVO_UIDS " OR sub_user_id IN " SIVO_UIDS},
};

// Tables whose rows belong to an account by `user_id`: the promoted account's rows move to user 1.
constexpr const char* kRekeyed[] = {
    "UPDATE OR IGNORE conversations SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE chat_client_turns SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE memory SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE memory_embeddings SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE memory_edges SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE memory_tombstones SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE reminders SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE tasks SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE devices SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE autonomy_projects SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE autonomy_project_tasks SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE autonomy_project_episodes SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE workspaces SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE device_grants SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE settings SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE sync_set_aside SET user_id = 1 WHERE user_id = ?1",
    "UPDATE OR IGNORE sub_accounts SET owner_id = 1 WHERE owner_id = ?1",
};

// Per-account settings that peers' sync depends on: kept whoever goes.
bool is_sync_cursor_key(std::string_view key) {
  return key.starts_with("mesh_sync_cursor_") || key.starts_with("sync_conv_map_") ||
         key.starts_with("sync_conv_alias_");
}

std::string ids_json(const std::vector<int64_t>& ids) {
  nlohmann::json list = nlohmann::json::array();
  for (int64_t id : ids) list.push_back(id);
  return list.dump();
}

bool missing_table(const Error& error) { return error.message.find("no such table") != std::string::npos; }

int64_t count_where(sqlite3* c, const std::string& sql, const std::string& ids) {
  auto stmt = Statement::prepare(c, sql);
  if (!stmt) return 0;
  stmt->bind(1, ids);
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

std::vector<std::string> text_column(sqlite3* c, const std::string& sql, std::optional<int64_t> param = {}) {
  std::vector<std::string> out;
  auto stmt = Statement::prepare(c, sql);
  if (!stmt) return out;
  if (param) stmt->bind(1, *param);
  each_row(*stmt, [&](const Statement& row) { out.push_back(row.column_text(0)); });
  return out;
}

size_t json_list_length(const std::optional<std::string>& text) {
  if (!text) return 0;
  auto parsed = parse_json_or_discarded(*text);
  return parsed.is_array() ? parsed.size() : 0;
}

}  // namespace

void collect_upload_refs(std::string_view text, std::vector<std::string>& refs) {
  constexpr std::string_view kMark = "/api/uploads/";
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    std::string_view piece = text.substr(at + kMark.size());
    piece = piece.substr(0, piece.find_first_of("\t\n\r \"#'),?\\]}"));
    while (piece.starts_with('/')) piece.remove_prefix(1);
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    bool plain = true;
    for (size_t from = 0; from <= piece.size() && plain;) {
      const size_t slash = std::min(piece.find('/', from), piece.size());
      const std::string_view segment = piece.substr(from, slash - from);
      plain = !segment.empty() && segment != "." && segment != "..";
      from = slash + 1;
    }
    if (plain) refs.emplace_back(piece);
  }
}

Result<AccountRemovalPlan> plan_account_removal(Database& db, std::string_view target) {
  AccountRemovalPlan plan;
  plan.username = std::string(text::trim(target));
  if (plan.username.empty()) return fail("username required");
  auto writer = db.lock_database_connection();
  sqlite3* c = writer.get();

  const auto stored_name =
      text_column(c, "SELECT value FROM settings WHERE user_id = 1 AND key = 'username'");
  const std::string name = stored_name.empty() ? "" : std::string(text::trim(stored_name[0]));
  const bool has_password =
      !text_column(c,
                   "SELECT value FROM settings WHERE user_id = 1 AND key = 'local_password' "
                   "AND value != ''")
           .empty();
  const std::string primary = name.empty() ? "owner" : name;
  std::set<std::string> accounts;
  if (has_password || !name.empty()) accounts.insert(primary);
  for (const auto& key : text_column(
           c, "SELECT key FROM settings WHERE user_id = 1 AND substr(key, 1, 15) = 'local_password_'"))
    if (key.size() > 15) accounts.insert(key.substr(15));
  for (const auto& sub :
       text_column(c, "SELECT u.username FROM sub_accounts s JOIN users u ON u.id = s.sub_user_id"))
    accounts.insert(sub);
  accounts.insert(plan.username);
  accounts.erase(plan.username);
  plan.is_primary = plan.username == primary;
  plan.last_account = accounts.empty();
  if (plan.is_primary && !accounts.empty()) plan.promote_to_primary = *accounts.begin();

  auto find_id = [&](const std::string& who) -> std::optional<int64_t> {
    auto stmt = Statement::prepare(c, "SELECT id FROM users WHERE username = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, who);
    return first_int64(*stmt);
  };
  plan.users_row = find_id(plan.username);
  if (plan.is_primary) plan.user_ids.push_back(1);
  if (plan.users_row && std::ranges::find(plan.user_ids, *plan.users_row) == plan.user_ids.end())
    plan.user_ids.push_back(*plan.users_row);
  if (plan.promote_to_primary) {
    plan.promoted_user_id = find_id(*plan.promote_to_primary);
    if (plan.promoted_user_id == 1) plan.promoted_user_id.reset();
  }
  const std::string ids = ids_json(plan.user_ids);
  {
    auto stmt = Statement::prepare(c, "SELECT id FROM conversations WHERE user_id IN " SIVO_UIDS);
    if (stmt) {
      stmt->bind(1, ids);
      each_row(*stmt, [&](const Statement& row) { plan.conversation_ids.push_back(row.column_int64(0)); });
    }
    for (const char* sql :
         {"SELECT attachments FROM messages WHERE conversation_id IN " SIVO_CONV
          " AND attachments IS NOT NULL AND attachments != ''",
          "SELECT media_path FROM memory WHERE user_id IN " SIVO_UIDS " AND media_path IS NOT NULL",
          "SELECT media_path FROM memory_inbox WHERE user_id IN " SIVO_UIDS " AND media_path IS NOT NULL"}) {
      auto refs = Statement::prepare(c, sql);
      if (!refs) continue;
      refs->bind(1, ids);
      each_row(*refs, [&](const Statement& row) { collect_upload_refs(row.column_text(0), plan.upload_refs); });
    }
    std::ranges::sort(plan.upload_refs);
    plan.upload_refs.erase(std::unique(plan.upload_refs.begin(), plan.upload_refs.end()), plan.upload_refs.end());
  }

  // Settings entries.
  std::vector<std::pair<int64_t, std::string>> wanted;
  if (!plan.is_primary) {
    wanted = {{1, "local_password_" + plan.username}, {1, "local_email_" + plan.username}};
  } else {
    for (const auto& key : text_column(c, "SELECT key FROM settings WHERE user_id = 1")) {
      if (is_device_wide_setting(key) || is_sync_cursor_key(key)) continue;
      if (plan.last_account && (key == "username" || key == "local_password")) continue;
      wanted.emplace_back(1, key);
    }
    // The account's own sign-in keys are device-wide, so the loop above keeps them: unless the
    // device keeps this account's sign-in as its last one, they go too, or the removed account
    // would still sign in here.
    if (!plan.last_account) {
      wanted.emplace_back(1, "local_password_" + plan.username);
      wanted.emplace_back(1, "local_email_" + plan.username);
    }
  }
  for (int64_t id : plan.user_ids) {
    if (id == 1) continue;
    for (const auto& key : text_column(c, "SELECT key FROM settings WHERE user_id = ?1", id))
      if (!is_sync_cursor_key(key)) wanted.emplace_back(id, key);
  }
  size_t agents = 0, agent_runs = 0, notes = 0, note_reminders = 0;
  for (auto& [id, key] : wanted) {
    auto stmt = Statement::prepare(c, "SELECT value FROM settings WHERE user_id = ?1 AND key = ?2");
    if (!stmt) continue;
    stmt->bind(1, id).bind(2, key);
    auto row = stmt->step();
    if (!row || !*row) continue;
    const auto value = stmt->column_if_text(0);
    if (key == "agents") agents += json_list_length(value);
    if (key.starts_with("agent_runs_")) agent_runs += json_list_length(value);
    if (key == "notes_v1") notes += json_list_length(value);
    if (key == "reminders_v1") note_reminders += json_list_length(value);
    plan.settings_entries.emplace_back(id, key);
  }

  int64_t sync_rows = 0;
  for (const auto& kind : kRowKinds) {
    const int64_t n =
        count_where(c, std::string("SELECT COUNT(*) FROM ") + kind.table + " WHERE " + kind.where, ids);
    if (kind.count_key)
      plan.counts[kind.count_key] = n;
    else
      sync_rows += n;
  }
  plan.counts["sync_log"] = sync_rows;
  plan.counts["settings"] = plan.settings_entries.size();
  plan.counts["users"] = plan.users_row && !plan.last_account ? 1 : 0;
  plan.counts["agents"] = agents;
  plan.counts["agent_runs"] = agent_runs;
  plan.counts["notes"] = notes;
  plan.counts["note_reminders"] = note_reminders;
  // The data folder's files (slots, run notes, uploads) are counted by the caller, which knows
  // the folders.
  plan.counts["kv_slots"] = 0;
  plan.counts["run_notes"] = 0;
  plan.counts["uploads"] = 0;
  return plan;
}

nlohmann::json plan_answer(const AccountRemovalPlan& plan) {
  return {
      {"counts", plan.counts},
      {"is_primary", plan.is_primary},
      {"keeps_sign_in", plan.last_account},
      {"keeps_users_row", plan.last_account},
      {"last_account", plan.last_account},
      {"promote_to_primary", plan.promote_to_primary ? nlohmann::json(*plan.promote_to_primary) : nullptr},
      {"user_ids", plan.user_ids},
      {"username", plan.username}};
}

Status remove_account_rows(Database& db, const AccountRemovalPlan& plan, int64_t now) {
  auto writer = db.lock_database_connection();
  sqlite3* c = writer.get();
  if (auto begun = run_statement(c, "BEGIN IMMEDIATE"); !begun)
    return fail("begin: " + begun.error().message);
  auto failed = [&](const std::string& what, const Error& error) -> Status {
    (void)run_statement(c, "ROLLBACK");
    return fail(what + ": " + error.message);
  };
  const std::string ids = ids_json(plan.user_ids);
  for (const auto& kind : kRowKinds) {
    const std::string sql = std::string("DELETE FROM ") + kind.table + " WHERE " + kind.where;
    if (auto done = run_statement(c, sql, ids); !done && !missing_table(done.error()))
      return failed(sql, done.error());
  }
  // Before any re-keying: only the removed account's grants, never the promoted account's.
  if (auto done = run_statement(
          c, "UPDATE device_grants SET revoked_at = ?2 WHERE revoked_at = 0 AND user_id IN " SIVO_UIDS, ids,
          std::max<int64_t>(now, 1));
      !done)
    return failed("device grants", done.error());
  for (const auto& [id, key] : plan.settings_entries) {
    if (auto done = run_statement(c, "DELETE FROM settings WHERE user_id = ?1 AND key = ?2", id, key); !done)
      return failed("settings " + key, done.error());
  }
  if (plan.promote_to_primary) {
    if (auto done =
            run_statement(c,
                          "INSERT INTO settings (user_id, key, value, updated_at) VALUES (1, 'username', ?1, "
                          "datetime('now')) ON CONFLICT(user_id, key) DO UPDATE SET value = excluded.value, "
                          "updated_at = excluded.updated_at",
                          *plan.promote_to_primary);
        !done)
      return failed("promote primary", done.error());
    // The promoted account is user 1 from now on: its rows follow it, in this same transaction.
    if (plan.promoted_user_id) {
      for (const char* sql : kRekeyed) {
        if (auto done = run_statement(c, sql, *plan.promoted_user_id); !done && !missing_table(done.error()))
          return failed("promote primary", done.error());
      }
      if (auto done = run_statement(c, "DELETE FROM settings WHERE user_id = ?1", *plan.promoted_user_id);
          !done)
        return failed("promote primary", done.error());
      if (auto done = run_statement(c, "DELETE FROM users WHERE id = ?1", *plan.promoted_user_id); !done)
        return failed("users", done.error());
    }
  }
  if (plan.users_row && !plan.last_account) {
    if (auto done = run_statement(c, "DELETE FROM users WHERE username = ?1", plan.username); !done)
      return failed("users", done.error());
  }
  if (auto done = run_statement(c, "COMMIT"); !done) return failed("commit", done.error());
  return {};
}

}  // namespace sivo::db
