#include "db/upgrades.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/database.h"
#include "db/memory/memory_schema.h"
#include "db/memory/memory_term_index.h"
#include "db/schema.h"
#include "db/statement.h"
#include "db/stores/message_search_index.h"
#include "db/sync_applying.h"
#include "sivo_db_embedded.h"

namespace sivo::db {
namespace {

// Each statement runs on its own, so one that is already applied does not skip the others.
void run_each_guarded(ConnectionGuard& writer, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) exec_guarded(writer.get(), sql);
}

void add_columns(ConnectionGuard& writer, std::string_view table,
                 std::initializer_list<std::string_view> columns) {
  for (std::string_view column : columns) {
    std::string sql = "ALTER TABLE ";
    sql.append(table).append(" ADD COLUMN ").append(column).append(";");
    exec_guarded(writer.get(), sql);
  }
}

// True when conversation_worklog exists and has no work_key column. A missing table (a new file)
// or a failed look-up counts as nothing to widen.
bool worklog_has_older_shape(ConnectionGuard& writer) {
  auto info = Statement::prepare(writer.get(), "PRAGMA table_info(conversation_worklog)");
  if (!info) return false;
  bool has_columns = false;
  while (true) {
    auto row = info->step();
    if (!row || !*row) break;
    has_columns = true;
    if (info->column_text(1) == "work_key") return false;
  }
  return has_columns;
}

// The row of upgrade_markers that records a one-time repair as done.
constexpr std::string_view kUnpinRepairMarker = "memory_unpin_repair";
constexpr std::string_view kPlaceOlderMessagesMarker = "messages_place_older";

// True while the repair has not run yet.
bool query_marker(ConnectionGuard& writer, std::string_view marker) {
  exec_guarded(
      writer.get(),
      "CREATE TABLE IF NOT EXISTS upgrade_markers (name TEXT PRIMARY KEY, done_at TEXT NOT NULL DEFAULT "
      "(datetime('now')));");
  auto read = Statement::prepare(writer.get(), "SELECT 1 FROM upgrade_markers WHERE name = ?1");
  if (!read) return false;
  read->bind(1, marker);
  auto row = read->step();
  return row && !*row;
}

void set_marker(ConnectionGuard& writer, std::string_view marker) {
  if (auto write =
          Statement::prepare(writer.get(), "INSERT OR IGNORE INTO upgrade_markers (name) VALUES (?1)")) {
    write->bind(1, marker);
    (void)write->run();
  }
}

}  // namespace

void upgrade_before_schema(ConnectionGuard& writer) {
  run_each_guarded(writer,
                   {"ALTER TABLE operator_events ADD COLUMN event_type TEXT NOT NULL DEFAULT 'unknown';"});
  add_columns(writer, "workspaces",
              {"name_is_known INTEGER NOT NULL DEFAULT 1", "home_dir TEXT NOT NULL DEFAULT ''",
               "family TEXT NOT NULL DEFAULT ''", "status TEXT NOT NULL DEFAULT 'active'",
               "summary TEXT NOT NULL DEFAULT ''"});
  run_each_guarded(writer,
                   {"ALTER TABLE operator_events ADD COLUMN session_id TEXT NOT NULL DEFAULT '';",
                    "ALTER TABLE chat_client_turns ADD COLUMN user_message_id INTEGER NOT NULL DEFAULT 0;"});
  // SQLite refuses forgotten_at on a table that already holds rows (its default is not a
  // constant); such a table keeps going without that column.
  add_columns(writer, "memory_tombstones",
              {"user_id INTEGER NOT NULL DEFAULT 1", "agent_id TEXT NOT NULL DEFAULT 'global'",
               "key TEXT NOT NULL DEFAULT ''", "value_hash TEXT NOT NULL DEFAULT ''",
               "area TEXT NOT NULL DEFAULT 'facts'", "scope TEXT NOT NULL DEFAULT 'account'",
               "device_id TEXT NOT NULL DEFAULT 'local'", "hlc INTEGER NOT NULL DEFAULT 0",
               "forgotten_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"});
  // An answer stored after later questions keeps its place after its own; a message copied from
  // another device names where it came from, for the answers copied after it; and each message
  // carries its place in the conversation's order. The script's triggers read and write them.
  add_columns(writer, "messages",
              {"reply_to INTEGER", "sync_ref TEXT", "order_at INTEGER NOT NULL DEFAULT 0",
               "order_device TEXT NOT NULL DEFAULT ''", "place_at INTEGER NOT NULL DEFAULT 0",
               "place_device TEXT NOT NULL DEFAULT ''"});
  // The change feed serves each account its own rows; the script indexes the column.
  add_columns(writer, "sync_log",
              {"device_id TEXT NOT NULL DEFAULT 'local'", "hlc INTEGER NOT NULL DEFAULT 0",
               "user_id INTEGER NOT NULL DEFAULT 1", "origin_seq INTEGER NOT NULL DEFAULT 0"});
}

void upgrade_after_schema(Database& db, ConnectionGuard& writer) {
  exec_guarded(writer.get(), schema_sql::reminders_sql());

  add_columns(writer, "memory",
              {"pinned INTEGER NOT NULL DEFAULT 0", "agent_id TEXT NOT NULL DEFAULT 'global'",
               "source TEXT NOT NULL DEFAULT 'user'", "trust INTEGER NOT NULL DEFAULT 100",
               "consented INTEGER NOT NULL DEFAULT 1", "created_by TEXT NOT NULL DEFAULT 'user'",
               "ttl_at TEXT", "created_at TEXT"});
  backfill_memory_created_at(db, writer);
  add_columns(writer, "memory", {"happened_at TEXT", "verbatim TEXT", "lease_days INTEGER"});
  run_each_guarded(writer, {"CREATE INDEX IF NOT EXISTS idx_memory_ttl ON memory(user_id, ttl_at);"});
  add_columns(writer, "conversations", {"speaker_name TEXT", "decisions TEXT"});
  // Messages stored before they carried their place stand where they always did: at their ids,
  // an answer at the place of the message it answers. Every read of a conversation's messages
  // walks the place index.
  place_older_messages(writer);
  run_each_guarded(writer, {"DROP INDEX IF EXISTS idx_messages_conv_order;",
                            "CREATE INDEX IF NOT EXISTS idx_messages_conv_place ON messages(conversation_id, "
                            "place_at, place_device, order_at, order_device, id);",
                            "CREATE INDEX IF NOT EXISTS idx_messages_conv_clock ON messages(conversation_id, "
                            "order_at);"});
  // Files made before the conversation list was paged by (updated_at, id) lack its index.
  run_each_guarded(writer, {"CREATE INDEX IF NOT EXISTS idx_conversations_user_updated ON "
                            "conversations(user_id, updated_at, id);"});
  add_columns(writer, "memory",
              {"recall_count INTEGER NOT NULL DEFAULT 0", "last_recalled_at TEXT",
               "salience REAL NOT NULL DEFAULT 1.0"});
  mark_operator_conversations(writer);
  // Older files had uniqueness per (user, key) only; this gives them the per-agent one.
  run_each_guarded(writer,
                   {"CREATE UNIQUE INDEX IF NOT EXISTS idx_memory_agent ON memory(user_id, agent_id, key);"});

  ensure_memory_embeddings_table(writer);
  exec_guarded(writer.get(), schema_sql::identity_samples_sql());
  ensure_memory_edges_table(writer);
  ensure_memory_store_tables(writer);
  // Builds the memory word index of a file that had none, and mends one a writer bypassed.
  verify_memory_term_index(writer);
  add_columns(writer, "sync_log",
              {"device_id TEXT NOT NULL DEFAULT 'local'", "hlc INTEGER NOT NULL DEFAULT 0"});

  // The script, which succeeded to get here, already made operator_sessions, operator_events'
  // indexes, operator_resume_states, workspaces, workspace_items and the context snapshots, so
  // only what older resume-state tables lack is left to add.
  add_columns(writer, "operator_resume_states",
              {"resume_attempts INTEGER NOT NULL DEFAULT 0", "session_id TEXT NOT NULL DEFAULT ''",
               "resume_lease_until TEXT NOT NULL DEFAULT ''"});
  run_each_guarded(
      writer, {"CREATE INDEX IF NOT EXISTS idx_op_resume_session ON operator_resume_states(session_id);"});

  ensure_autonomy_project_tables(writer);
  widen_conversation_worklog(writer);
  exec_guarded(writer.get(), schema_sql::commitments_worklog_sql());
  exec_guarded(writer.get(), schema_sql::messages_fts_sql());
  // After the full-text rows it mirrors: built when missing, mended when it disagrees.
  ensure_message_search_index(writer);

  redact_operator_session_summaries(writer);
  repair_memory_rows(writer);
  drop_device_numbered_chat_digests(writer);
  exec_guarded(writer.get(), "PRAGMA optimize;");
}

void widen_conversation_worklog(ConnectionGuard& writer) {
  if (!worklog_has_older_shape(writer)) return;
  if (auto status = exec_batch(writer.get(), schema_sql::conversation_worklog_widening_sql()); !status) {
    exec_guarded(writer.get(), "ROLLBACK;");
    log::err(
        "[Database] the chat worklog could not be widened to hold more than one piece of work per chat (" +
        status.error().message + "); it keeps its old shape and one item per chat until this is fixed");
  }
}

void backfill_memory_created_at(Database& db, ConnectionGuard& writer) {
  // A bookkeeping fill of this device's rows: it must not travel to paired devices as changes.
  SyncApplyingScope quiet(db);
  exec_guarded(writer.get(), "UPDATE memory SET created_at = updated_at WHERE created_at IS NULL;");
}
void place_older_messages(ConnectionGuard& writer) {
  if (!query_marker(writer, kPlaceOlderMessagesMarker)) return;
  exec_guarded(writer.get(),
               "UPDATE messages SET order_at = id, place_at = COALESCE(reply_to, id) WHERE order_at = 0;");
  set_marker(writer, kPlaceOlderMessagesMarker);
}

void mark_operator_conversations(ConnectionGuard& writer) {
  exec_guarded(writer.get(),
               "UPDATE conversations SET conv_type='operator' WHERE title LIKE 'Operator run (%' AND "
               "coalesce(conv_type,'chat')='chat'");
}

// Summaries stored before redaction existed may hold credentials; they are rewritten once here.
void redact_operator_session_summaries(ConnectionGuard& writer) {
  std::vector<std::pair<std::string, std::string>> changed;
  if (auto read = Statement::prepare(writer.get(), "SELECT id, summary FROM operator_sessions")) {
    while (true) {
      auto row = read->step();
      if (!row || !*row) break;
      auto id = read->column_if_text(0);
      auto summary = read->column_if_text(1);
      if (!id || !summary) continue;
      std::string redacted = redact::redact_sensitive_lines(*summary);
      if (redacted != *summary) changed.emplace_back(std::move(*id), std::move(redacted));
    }
  }
  for (const auto& [id, redacted] : changed) {
    auto update = Statement::prepare(writer.get(), "UPDATE operator_sessions SET summary = ?2 WHERE id = ?1");
    if (!update) continue;
    update->bind(1, id).bind(2, text::truncate_chars_marked(redacted, 4000));
    (void)update->run();
  }
}
void repair_memory_rows(ConnectionGuard& writer) {
  exec_guarded(writer.get(),
               "UPDATE memory SET type='facts' WHERE type='fact';"
               "UPDATE memory SET type='episodes' WHERE type='facts' AND key LIKE 'goal_operator_job_%';");
  // Unpinning what is not a preference repairs rows written before pins meant preferences; run at
  // every open it would also undo every pin a user sets later, so it runs once, behind a marker.
  if (query_marker(writer, kUnpinRepairMarker)) {
    exec_guarded(
        writer.get(),
        "UPDATE memory SET pinned = 0 WHERE pinned = 1 AND key NOT LIKE 'user\\_%' ESCAPE '\\' AND key NOT "
        "LIKE 'preference%' AND key NOT LIKE 'favorite%' AND type NOT IN ('lessons', 'solutions');");
    set_marker(writer, kUnpinRepairMarker);
  }
  exec_guarded(writer.get(),
               "DELETE FROM memory WHERE key LIKE 'dashboard\\_memory\\_smoke\\_%' ESCAPE '\\' OR "
               "key LIKE 'audit\\_probe\\_%' ESCAPE '\\';");
}

}  // namespace sivo::db
