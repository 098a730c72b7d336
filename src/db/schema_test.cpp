#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/sync_applying.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers

using Columns = std::vector<std::string>;

// Every table a new file holds after the first open, with its columns in order.
const std::map<std::string, Columns>& expected_tables() {
  static const std::map<std::string, Columns> tables = {
      {"users", {"id", "username", "password_hash", "email", "created_at"}},
      {"sub_accounts", {"id", "owner_id", "sub_user_id", "permissions", "created_at"}},
      {"devices", {"id", "user_id", "device_id", "name", "capabilities", "last_seen", "created_at"}},
      {"device_grants",
       {"grant_id", "user_id", "device_id", "audience", "label", "issued_at", "last_used_at", "expires_at",
        "revoked_at"}},
      {"settings", {"user_id", "key", "value", "updated_at"}},
      {"conversations",
       {"id", "user_id", "title", "project_id", "conv_type", "created_at", "updated_at", "speaker_name",
        "decisions"}},
      {"messages",
       {"id", "conversation_id", "role", "content", "attachments", "created_at", "reply_to", "sync_ref",
        "order_at", "order_device", "place_at", "place_device"}},
      {"chat_client_turns",
       {"user_id", "conversation_id", "client_message_id", "user_message_id", "status", "created_at",
        "updated_at"}},
      {"transcripts",
       {"id", "session_id", "conversation_id", "messages_json", "model", "updated_at", "created_at"}},
      {"conversation_context_snapshots",
       {"conversation_id", "summary", "source_message_id", "message_count", "model", "updated_at"}},
      {"conversation_usage",
       {"id", "conversation_id", "input_tokens", "output_tokens", "cached_tokens", "cost_usd", "model",
        "created_at"}},
      {"commitments",
       {"id", "user_id", "conversation_id", "promise_key", "promise", "owed_to", "due", "source", "evidence",
        "state", "settled_at", "created_at", "updated_at"}},
      {"commitment_reads", {"message_id", "conversation_id", "created_at"}},
      {"conversation_worklog",
       {"id", "conversation_id", "work_key", "user_id", "goal", "last_step", "remaining", "source", "state",
        "created_at", "updated_at"}},
      {"messages_fts", {"content", "conversation_id", "role", "created_at"}},
      {"memory", {"id",         "user_id",      "agent_id",         "key",
                  "value",      "type",         "pinned",           "updated_at",
                  "source",     "trust",        "consented",        "created_by",
                  "ttl_at",     "created_at",   "happened_at",      "verbatim",
                  "lease_days", "recall_count", "last_recalled_at", "salience",
                  "section_id", "media_path"}},
      {"memory_embeddings",
       {"memory_id", "user_id", "agent_id", "model_id", "dim", "norm", "embedding", "text_hash",
        "updated_at"}},
      {"memory_tombstones",
       {"id", "user_id", "agent_id", "key", "value_hash", "area", "scope", "device_id", "hlc",
        "forgotten_at"}},
      {"memory_edges",
       {"id", "user_id", "source_id", "target_id", "edge_type", "weight", "evidence", "updated_at"}},
      {"identity_samples", {"id", "person", "kind", "path", "embedding", "model", "note", "created_at"}},
      {"sync_log",
       {"seq", "table_name", "row_id", "operation", "data", "device_id", "hlc", "created_at", "user_id",
        "origin_seq"}},
      {"skills", {"id", "data", "updated_at"}},
      {"tasks", {"id", "user_id", "name", "schedule", "prompt", "enabled", "last_run", "created_at"}},
      {"reminders", {"id", "user_id", "text", "due_ts", "created_ts", "fired", "source"}},
      {"operator_sessions",
       {"id", "conversation_id", "title", "status", "summary", "device_id", "created_at", "updated_at"}},
      {"operator_events", {"id", "conversation_id", "session_id", "event_type", "payload", "created_at"}},
      {"goal_nodes",
       {"id", "task_hash", "parent_id", "kind", "title", "status", "priority", "objective",
        "success_criteria", "next_action", "created_at", "updated_at", "closed_at"}},
      {"task_ledger",
       {"id", "task_hash", "node_id", "entry_type", "summary", "details", "status", "confidence", "file_path",
        "check_command", "check_result", "invalidated_by", "created_at", "updated_at"}},
      {"incident_ledger",
       {"id", "created_at", "updated_at", "kind", "severity", "status", "source", "fingerprint", "title",
        "summary", "trace_ref", "project_dir", "suggested_task", "occurrences", "attempts", "closed_at",
        "close_reason"}},
      {"operator_resume_states",
       {"task_hash", "conversation_id", "task", "phase", "findings", "plan", "iterations", "notes", "status",
        "session_id", "resume_lease_until", "created_at", "updated_at", "resume_attempts"}},
      {"workspaces",
       {"id", "user_id", "name", "name_is_known", "home_dir", "family", "status", "summary", "created_at",
        "updated_at"}},
      {"workspace_items",
       {"id", "workspace_id", "kind", "ref", "display", "note", "ok", "created_at", "updated_at"}},
      {"mesh_delegated_inbox",
       {"account", "origin_device_id", "request_id", "payload_hash", "job_id", "origin_job_id",
        "admitted_at"}},
      {"mesh_delegations",
       {"request_id", "task_hash", "peer_device_id", "peer_name", "peer_endpoint", "local_job_id",
        "remote_job_id", "cursor_seq", "state", "note", "created_at", "updated_at"}},
      {"media_job_admissions",
       {"account_id", "origin", "client_request_id", "request_fingerprint", "job_id", "admitted_at"}},
      {"autonomy_projects",
       {"id", "user_id", "name", "mission", "status", "progress_pct", "current_phase", "data", "created_at",
        "updated_at"}},
      {"autonomy_project_episodes", {"id", "user_id", "project_id", "kind", "summary", "data", "created_at"}},
      {"autonomy_project_tasks",
       {"id", "user_id", "project_id", "phase_id", "title", "status", "priority", "acceptance", "evidence",
        "attempts", "last_result", "data", "created_at", "updated_at"}},
  };
  return tables;
}

const std::vector<std::string> kExpectedIndexes = {"idx_chat_client_turns_created",
                                                   "idx_messages_conv",
                                                   "idx_messages_conv_place",
                                                   "idx_messages_conv_clock",
                                                   "idx_conversations_user",
                                                   "idx_memory_user",
                                                   "idx_memory_ttl",
                                                   "idx_memory_agent",
                                                   "idx_memory_embeddings_user_model",
                                                   "idx_memory_embeddings_agent_model",
                                                   "idx_memory_tombstones_identity",
                                                   "idx_memory_tombstones_key",
                                                   "idx_memory_tombstones_value",
                                                   "idx_devices_user",
                                                   "idx_sync_log_seq",
                                                   "idx_sub_accounts_owner",
                                                   "idx_transcripts_session",
                                                   "idx_transcripts_conv",
                                                   "idx_context_snapshots_updated",
                                                   "idx_conv_usage_conv",
                                                   "idx_commitments_open",
                                                   "idx_worklog_open",
                                                   "idx_memory_edges_user_weight",
                                                   "idx_memory_edges_source",
                                                   "idx_memory_edges_target",
                                                   "idx_identity_person",
                                                   "idx_reminders_due",
                                                   "idx_device_grants_device",
                                                   "idx_op_sessions_conv",
                                                   "idx_op_sessions_updated",
                                                   "idx_op_events_conv",
                                                   "idx_op_events_session",
                                                   "idx_op_events_created",
                                                   "idx_op_events_session_conv",
                                                   "idx_goal_nodes_task",
                                                   "uq_goal_objective",
                                                   "idx_task_ledger_task",
                                                   "uq_ledger_active",
                                                   "idx_task_ledger_render",
                                                   "idx_incident_status",
                                                   "uq_incident_active_fingerprint",
                                                   "idx_op_resume_conv",
                                                   "idx_op_resume_session",
                                                   "idx_op_resume_updated",
                                                   "idx_workspaces_updated",
                                                   "idx_workspaces_family",
                                                   "idx_workspace_items_ws",
                                                   "idx_workspace_items_ref",
                                                   "idx_autonomy_projects_user_status",
                                                   "idx_autonomy_episodes_project_created",
                                                   "idx_autonomy_tasks_project_status"};

const std::vector<std::string> kExpectedTriggers = {"trg_messages_order",
                                                    "trg_messages_insert",
                                                    "trg_memory_upsert",
                                                    "trg_memory_update",
                                                    "trg_conversations_insert",
                                                    "trg_messages_fts_insert",
                                                    "trg_messages_fts_update",
                                                    "trg_messages_fts_delete",
                                                    "trg_message_search_insert",
                                                    "trg_message_search_update",
                                                    "trg_message_search_delete",
                                                    "trg_operator_sessions_insert",
                                                    "trg_operator_sessions_update",
                                                    "trg_operator_events_insert"};

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_or_die(dir_.file("sivora.db")); }
  // Fixture rows: user 1 and conversation 1.
  void add_owner_and_chat(sqlite3* c) {
    exec_ok(c,
            "INSERT INTO users (id, username) VALUES (1, 'owner');"
            "INSERT INTO conversations (id, user_id, title) VALUES (1, 1, 'Chat');");
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(SchemaTest, NewFileHoldsEveryTableWithItsColumnsInOrder) {
  auto w = db_->lock_database_connection();
  for (const auto& [table, columns] : expected_tables())
    EXPECT_EQ(table_columns(w.get(), table), columns) << table;
}

TEST_F(SchemaTest, NewFileHoldsEveryIndexAndTrigger) {
  auto w = db_->lock_database_connection();
  // The operator, workspace, hand-off and autonomy tables hold exactly the named indexes listed
  // for them: one the format does not name is no part of it.
  const std::string tables =
      "('operator_sessions', 'operator_events', 'goal_nodes', 'task_ledger', 'incident_ledger', "
      "'operator_resume_states', 'workspaces', 'workspace_items', 'mesh_delegated_inbox', 'mesh_delegations', "
      "'media_job_admissions', 'autonomy_projects', 'autonomy_project_episodes', 'autonomy_project_tasks')";
  std::vector<std::string> named = query_column(
      w.get(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' "
               "AND tbl_name IN " + tables);
  std::vector<std::string> listed = query_column(
      w.get(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN " + tables);
  std::vector<std::string> expected;
  for (const auto& index : kExpectedIndexes)
    if (std::ranges::find(listed, index) != listed.end()) expected.push_back(index);
  std::ranges::sort(named);
  std::ranges::sort(expected);
  EXPECT_EQ(named, expected);
  for (const auto& index : kExpectedIndexes)
    EXPECT_EQ(query_int(w.get(),
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + index + "'"),
              1)
        << index;
  for (const auto& trigger : kExpectedTriggers)
    EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = '" +
                                     trigger + "'"),
              1)
        << trigger;
}

TEST_F(SchemaTest, SecondOpenLeavesTheSchemaUnchanged) {
  const std::string dump =
      "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name";
  std::vector<std::string> before = query_column(db_->lock_database_connection().get(), dump);
  db_.reset();
  auto again = open_or_die(dir_.file("sivora.db"));
  EXPECT_EQ(query_column(again->lock_database_connection().get(), dump), before);
  EXPECT_EQ(again->read_pool_size(), 2u);
}

TEST_F(SchemaTest, MessageTriggersKeepTheJournalWholeAndCutTheIndexCopy) {
  auto w = db_->lock_database_connection();
  add_owner_and_chat(w.get());
  struct Case {
    int length;     // characters of the message
    int index_cut;  // characters kept in the full-text copy before the marker; 0 when whole
  };
  // The journal copy is what another device stores as the message, so it is never cut.
  const Case cases[] = {{4096, 0}, {5000, 0}, {9000, 8192}};
  constexpr int kMarkerChars = 12;  // "…[truncated]"
  for (const auto& c : cases) {
    // Two-byte characters, so a cut counted in bytes would show.
    exec_ok(w.get(),
            "INSERT INTO messages (conversation_id, role, content) VALUES (1, 'user', replace(hex(zeroblob(" +
                std::to_string(c.length) + ")), '00', 'é'))");
    const std::string id = std::to_string(query_int(w.get(), "SELECT max(id) FROM messages"));
    const std::string journal =
        "SELECT json_extract(data, '$.content') FROM sync_log WHERE table_name = 'messages' AND row_id = " +
        id;
    const std::string indexed = "SELECT content FROM messages_fts WHERE rowid = " + id;
    EXPECT_EQ(query_int(w.get(), "SELECT length((" + journal + "))"), c.length)
        << "journal copy of " << c.length;
    EXPECT_EQ(query_int(w.get(), "SELECT length((" + indexed + "))"),
              c.index_cut ? c.index_cut + kMarkerChars : c.length)
        << "indexed copy of " << c.length;
    EXPECT_EQ(query_text(w.get(), indexed).ends_with("…[truncated]"), c.index_cut != 0);
  }
}

TEST_F(SchemaTest, FullTextIndexFollowsUpdatesAndDeletes) {
  auto w = db_->lock_database_connection();
  add_owner_and_chat(w.get());
  exec_ok(w.get(),
          "INSERT INTO messages (id, conversation_id, role, content) VALUES (7, 1, 'user', 'apple pie')");
  const std::string match = "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ";
  EXPECT_EQ(query_int(w.get(), match + "'apple'"), 1);
  exec_ok(w.get(), "UPDATE messages SET content = 'banana bread' WHERE id = 7");
  EXPECT_EQ(query_int(w.get(), match + "'apple'"), 0);
  EXPECT_EQ(query_int(w.get(), match + "'banana'"), 1);
  exec_ok(w.get(), "DELETE FROM messages WHERE id = 7");
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM messages_fts"), 0);
}

TEST_F(SchemaTest, MemoryChangesAreJournalledButDeletesAreNot) {
  auto w = db_->lock_database_connection();
  add_owner_and_chat(w.get());
  const std::string upserts =
      "SELECT COUNT(*) FROM sync_log WHERE table_name = 'memory' AND operation = 'UPSERT'";
  exec_ok(w.get(), "INSERT INTO memory (id, user_id, key, value) VALUES (1, 1, 'colour', 'blue')");
  EXPECT_EQ(query_int(w.get(), upserts), 1);
  exec_ok(w.get(), "UPDATE memory SET value = 'green' WHERE id = 1");
  EXPECT_EQ(query_int(w.get(), upserts), 2);
  EXPECT_EQ(query_text(w.get(), "SELECT data FROM sync_log ORDER BY seq DESC LIMIT 1"),
            query_text(w.get(),
                       "SELECT json_object('key', 'colour', 'value', 'green', 'type', 'fact', 'pinned', 0, "
                       "'agent_id', 'global', 'updated_at', updated_at) FROM memory WHERE id = 1"));
  exec_ok(w.get(), "DELETE FROM memory WHERE id = 1");
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM sync_log WHERE table_name = 'memory'"), 2);
}

TEST_F(SchemaTest, OperatorTriggersJournalEvenWhileApplyingPeerChanges) {
  auto w = db_->lock_database_connection();
  add_owner_and_chat(w.get());
  SyncApplyingScope applying(*db_);
  exec_ok(
      w.get(),
      "INSERT INTO operator_sessions (id, conversation_id) VALUES ('run-1', 1);"
      "UPDATE operator_sessions SET status = 'done' WHERE id = 'run-1';"
      "INSERT INTO operator_events (conversation_id, session_id, event_type) VALUES (1, 'run-1', 'step');");
  EXPECT_EQ(query_int(w.get(),
                      "SELECT COUNT(*) FROM sync_log WHERE table_name = 'operator_sessions' AND row_id = 0 "
                      "AND operation = 'UPSERT'"),
            2);
  EXPECT_EQ(query_text(w.get(),
                       "SELECT json_extract(data, '$.status') FROM sync_log "
                       "WHERE table_name = 'operator_sessions' ORDER BY seq DESC LIMIT 1"),
            "done");
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM sync_log WHERE table_name = 'operator_events'"), 1);
}

// Pairs of statements: the second must fail when `refused`, on a constraint of the schema.
TEST_F(SchemaTest, ConstraintsRefuseDuplicatesAndOrphans) {
  auto w = db_->lock_database_connection();
  add_owner_and_chat(w.get());
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool refused;
  };
  const Case cases[] = {
      {"memory key per user and agent", "INSERT INTO memory (user_id, key, value) VALUES (1, 'k', 'a')",
       "INSERT INTO memory (user_id, key, value) VALUES (1, 'k', 'b')", true},
      {"memory key of another agent",
       "INSERT INTO memory (user_id, agent_id, key, value) VALUES (1, 'x', 'k2', 'a')",
       "INSERT INTO memory (user_id, agent_id, key, value) VALUES (1, 'y', 'k2', 'b')", false},
      {"one objective per task",
       "INSERT INTO goal_nodes VALUES ('g1','t','','objective','a','open',0,'','','',1,1,NULL)",
       "INSERT INTO goal_nodes VALUES ('g2','t','','objective','b','open',0,'','','',1,1,NULL)", true},
      {"many milestones per task",
       "INSERT INTO goal_nodes VALUES ('g3','t','','milestone','a','open',0,'','','',1,1,NULL)",
       "INSERT INTO goal_nodes VALUES ('g4','t','','milestone','b','open',0,'','','',1,1,NULL)", false},
      {"one active ledger entry",
       "INSERT INTO task_ledger (id, task_hash, entry_type, summary, created_at, updated_at) "
       "VALUES ('l1', 't', 'decision', 's', 1, 1)",
       "INSERT INTO task_ledger (id, task_hash, entry_type, summary, created_at, updated_at) "
       "VALUES ('l2', 't', 'decision', 's', 1, 1)",
       true},
      {"resolved ledger entry beside an active one",
       "INSERT INTO task_ledger (id, task_hash, entry_type, summary, created_at, updated_at) "
       "VALUES ('l3', 'u', 'decision', 's', 1, 1)",
       "INSERT INTO task_ledger (id, task_hash, entry_type, summary, status, created_at, updated_at) "
       "VALUES ('l4', 'u', 'decision', 's', 'resolved', 1, 1)",
       false},
      {"one open incident per fingerprint",
       "INSERT INTO incident_ledger (id, created_at, updated_at, kind, severity, source, fingerprint, title, "
       "summary) "
       "VALUES ('i1', 1, 1, 'k', 'warn', 's', 'f', 't', 's')",
       "INSERT INTO incident_ledger (id, created_at, updated_at, kind, severity, source, fingerprint, title, "
       "summary) "
       "VALUES ('i2', 1, 1, 'k', 'warn', 's', 'f', 't', 's')",
       true},
      {"closed incident beside an open one",
       "INSERT INTO incident_ledger (id, created_at, updated_at, kind, severity, source, fingerprint, title, "
       "summary) "
       "VALUES ('i3', 1, 1, 'k', 'warn', 's', 'g', 't', 's')",
       "INSERT INTO incident_ledger (id, created_at, updated_at, kind, severity, status, source, "
       "fingerprint, title, "
       "summary) VALUES ('i4', 1, 1, 'k', 'warn', 'closed', 's', 'g', 't', 's')",
       false},
      {"conversation of a missing user", "SELECT 1", "INSERT INTO conversations (user_id) VALUES (99)", true},
      {"device of a missing user", "SELECT 1",
       "INSERT INTO devices (user_id, device_id, name) VALUES (99, 'd', 'n')", true},
      {"sub-account of a missing user", "SELECT 1",
       "INSERT INTO sub_accounts (owner_id, sub_user_id) VALUES (1, 99)", true},
  };
  for (const auto& c : cases) {
    exec_ok(w.get(), c.first);
    EXPECT_EQ(!exec_batch(w.get(), c.second).has_value(), c.refused) << c.name;
  }
}

TEST_F(SchemaTest, DeletesCascadeWhereTheSchemaSaysSo) {
  auto w = db_->lock_database_connection();
  add_owner_and_chat(w.get());
  exec_ok(
      w.get(),
      "INSERT INTO memory (id, user_id, key, value) VALUES (1, 1, 'a', 'x'), (2, 1, 'b', 'y');"
      "INSERT INTO memory_embeddings (memory_id, model_id, dim, embedding) VALUES (1, 'm', 1, x'00000000');"
      "INSERT INTO memory_edges (id, source_id, target_id, edge_type) VALUES ('st_1_2', 1, 2, 'shared_term');"
      "DELETE FROM memory WHERE id = 1;");
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM memory_embeddings"), 0);
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM memory_edges"), 0);

  exec_ok(w.get(), "INSERT INTO messages (conversation_id, role, content) VALUES (1, 'user', 'hi')");
  EXPECT_FALSE(exec_batch(w.get(), "DELETE FROM conversations WHERE id = 1").has_value())
      << "messages have no cascade";
  exec_ok(w.get(),
          "DELETE FROM messages;"
          "INSERT INTO conversation_context_snapshots (conversation_id, summary) VALUES (1, 's');"
          "INSERT INTO operator_sessions (id, conversation_id) VALUES ('run', 1);"
          "INSERT INTO operator_events (conversation_id, event_type) VALUES (1, 'step');"
          "INSERT INTO operator_resume_states (task_hash, conversation_id) VALUES ('t', 1);"
          "DELETE FROM conversations WHERE id = 1;");
  for (const char* table :
       {"conversation_context_snapshots", "operator_sessions", "operator_events", "operator_resume_states"})
    EXPECT_EQ(query_int(w.get(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;

  exec_ok(w.get(),
          "INSERT INTO workspaces (id) VALUES (1);"
          "INSERT INTO workspace_items (workspace_id, kind, ref) VALUES (1, 'file', '/a');"
          "DELETE FROM workspaces;"
          "INSERT INTO autonomy_projects (id, name) VALUES ('p', 'P');"
          "INSERT INTO autonomy_project_episodes (id, project_id) VALUES ('e', 'p');"
          "INSERT INTO autonomy_project_tasks (id, project_id, title) VALUES ('t', 'p', 'T');"
          "DELETE FROM autonomy_projects;");
  for (const char* table : {"workspace_items", "autonomy_project_episodes", "autonomy_project_tasks"})
    EXPECT_EQ(query_int(w.get(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

}  // namespace
}  // namespace sivo::db
