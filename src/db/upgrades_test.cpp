#include "db/upgrades.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "db/database.h"
#include "db/sync_applying.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers

using Columns = std::vector<std::string>;

// Writes a file the way an earlier release left it, without going through Database.
void write_old_file(const std::string& path, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  exec_ok(c, sql);
  sqlite3_close_v2(c);
}

// Tables of an earlier release: columns added since are missing, the worklog holds one item per
// chat, and the message journal trigger has no guard. Every table holds rows.
constexpr const char* kOlderShape = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE, password_hash TEXT,
  email TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL REFERENCES users(id),
  title TEXT DEFAULT 'New Chat', project_id INTEGER, conv_type TEXT DEFAULT 'chat',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id INTEGER NOT NULL REFERENCES conversations(id),
  role TEXT NOT NULL, content TEXT NOT NULL, attachments TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE chat_client_turns (user_id INTEGER NOT NULL, conversation_id INTEGER NOT NULL,
  client_message_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'processing',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (user_id, conversation_id, client_message_id));
CREATE TABLE memory (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, key TEXT NOT NULL,
  value TEXT NOT NULL, type TEXT DEFAULT 'fact', updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(user_id, key));
CREATE TABLE sync_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, table_name TEXT NOT NULL, row_id INTEGER NOT NULL,
  operation TEXT NOT NULL, data TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE operator_events (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id INTEGER NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE workspaces (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL DEFAULT 1,
  name TEXT NOT NULL DEFAULT 'Untitled work', created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE operator_resume_states (task_hash TEXT PRIMARY KEY, conversation_id INTEGER,
  task TEXT NOT NULL DEFAULT '', phase TEXT NOT NULL DEFAULT '', findings TEXT NOT NULL DEFAULT '',
  plan TEXT NOT NULL DEFAULT '', iterations INTEGER NOT NULL DEFAULT 0, notes TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'running', created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE conversation_worklog (conversation_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL DEFAULT 1,
  goal TEXT NOT NULL DEFAULT '', last_step TEXT NOT NULL DEFAULT '', remaining TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '', state TEXT NOT NULL DEFAULT 'unfinished',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TRIGGER trg_messages_insert AFTER INSERT ON messages BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data)
  VALUES ('messages', NEW.id, 'INSERT', json_object('content', NEW.content));
END;

INSERT INTO users (id, username) VALUES (1, 'owner');
INSERT INTO conversations (id, user_id, title) VALUES (1, 1, 'Old chat'), (2, 1, 'Other chat');
INSERT INTO messages (conversation_id, role, content) VALUES (1, 'user', 'hello older world'), (1, 'assistant', 'hi');
INSERT INTO chat_client_turns (user_id, conversation_id, client_message_id) VALUES (1, 1, 'c1');
INSERT INTO memory (user_id, key, value) VALUES (1, 'colour', 'blue'), (1, 'city', 'Oslo');
INSERT INTO operator_events (conversation_id, payload) VALUES (1, '{"a":1}');
INSERT INTO workspaces (name) VALUES ('Game');
INSERT INTO operator_resume_states (task_hash, conversation_id, task) VALUES ('t1', 1, 'build');
INSERT INTO conversation_worklog (conversation_id, goal, state) VALUES (1, 'ship it', 'unfinished'), (2, 'plan', 'done');
)sql";

class UpgradeTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("sivora.db"); }
  TempDir dir_;
};

TEST_F(UpgradeTest, OlderFileGainsTheCurrentShapeAndKeepsItsRows) {
  write_old_file(path(), kOlderShape);
  log::Capture capture;
  auto db = open_or_die(path());
  auto w = db->lock_database_connection();

  // Added columns land at the end of older tables, in the order they are added.
  const std::pair<std::string, Columns> shapes[] = {
      {"memory",
       {"id",
        "user_id",
        "key",
        "value",
        "type",
        "updated_at",
        "pinned",
        "agent_id",
        "source",
        "trust",
        "consented",
        "created_by",
        "ttl_at",
        "created_at",
        "happened_at",
        "verbatim",
        "lease_days",
        "recall_count",
        "last_recalled_at",
        "salience",
        "section_id",
        "media_path"}},
      {"operator_events", {"id", "conversation_id", "payload", "created_at", "event_type", "session_id"}},
      {"workspaces",
       {"id", "user_id", "name", "created_at", "updated_at", "name_is_known", "home_dir", "family", "status",
        "summary"}},
      {"chat_client_turns",
       {"user_id", "conversation_id", "client_message_id", "status", "created_at", "updated_at",
        "user_message_id"}},
      {"conversations",
       {"id", "user_id", "title", "project_id", "conv_type", "created_at", "updated_at", "speaker_name",
        "decisions"}},
      {"messages",
       {"id", "conversation_id", "role", "content", "attachments", "created_at", "reply_to", "sync_ref",
        "order_at", "order_device", "place_at", "place_device"}},
      {"sync_log",
       {"seq", "table_name", "row_id", "operation", "data", "created_at", "device_id", "hlc", "user_id",
        "origin_seq"}},
      {"operator_resume_states",
       {"task_hash", "conversation_id", "task", "phase", "findings", "plan", "iterations", "notes", "status",
        "created_at", "updated_at", "resume_attempts", "session_id", "resume_lease_until"}},
      {"conversation_worklog",
       {"id", "conversation_id", "work_key", "user_id", "goal", "last_step", "remaining", "source", "state",
        "created_at", "updated_at"}},
  };
  for (const auto& [table, columns] : shapes) EXPECT_EQ(table_columns(w.get(), table), columns) << table;

  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM memory WHERE agent_id = 'global' AND pinned = 0"), 2);
  EXPECT_EQ(query_text(w.get(), "SELECT event_type FROM operator_events"), "unknown");
  EXPECT_EQ(query_text(w.get(), "SELECT name || '/' || status FROM workspaces"), "Game/active");
  EXPECT_EQ(query_column(w.get(),
                         "SELECT conversation_id || ':' || work_key || ':' || goal || ':' || state "
                         "FROM conversation_worklog ORDER BY conversation_id"),
            (Columns{"1::ship it:unfinished", "2::plan:done"}));
  EXPECT_FALSE(capture.contains("[Database]"));

  // Indexes over the added columns, tables the older release did not have, and its messages in the
  // full-text index.
  for (const char* index :
       {"idx_memory_agent", "idx_memory_ttl", "idx_op_events_session", "idx_op_resume_session",
        "idx_workspaces_family", "idx_worklog_open", "idx_memory_tombstones_identity",
        "idx_messages_conv_place", "idx_messages_conv_clock"})
    EXPECT_EQ(
        query_int(w.get(), std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'"), 1)
        << index;
  for (const char* table : {"settings", "reminders", "memory_edges", "autonomy_projects", "commitments"})
    EXPECT_FALSE(table_columns(w.get(), table).empty()) << table;
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'older'"), 1);
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM messages_fts"), 2);
  // The older messages stand where they stood: at their ids.
  EXPECT_EQ(query_column(w.get(),
                         "SELECT id || ':' || order_at || ':' || place_at || ':' || place_device FROM "
                         "messages ORDER BY id"),
            (Columns{"1:1:1:", "2:2:2:"}));

  // The unguarded journal trigger was replaced by the guarded one.
  const int64_t journalled = query_int(w.get(), "SELECT COUNT(*) FROM sync_log");
  {
    SyncApplyingScope applying(*db);
    exec_ok(w.get(),
            "INSERT INTO messages (conversation_id, role, content) VALUES (1, 'user', 'from a peer')");
  }
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM sync_log"), journalled);
}

TEST_F(UpgradeTest, SecondOpenOfAnUpgradedFileChangesNothing) {
  write_old_file(path(), kOlderShape);
  const std::string dump =
      "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name";
  std::vector<std::string> before;
  {
    auto db = open_or_die(path());
    before = query_column(db->lock_database_connection().get(), dump);
  }
  log::Capture capture;
  auto db = open_or_die(path());
  auto w = db->lock_database_connection();
  EXPECT_EQ(query_column(w.get(), dump), before);
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM conversation_worklog"), 2);
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM messages_fts"), 2);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(UpgradeTest, OlderFileGainsTheConversationListIndexAndTheListUsesIt) {
  write_old_file(path(), kOlderShape);
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(
        query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_conversations_user_updated'"), 0);
    sqlite3_close_v2(c);
  }
  auto db = open_or_die(path());
  auto w = db->lock_database_connection();
  EXPECT_EQ(
      query_text(w.get(), "SELECT sql FROM sqlite_master WHERE name = 'idx_conversations_user_updated'"),
      "CREATE INDEX idx_conversations_user_updated ON conversations(user_id, updated_at, id)");
  // The first page and a cursor page both walk the index instead of sorting the account's rows.
  for (const char* page :
       {"SELECT id, title, updated_at FROM conversations WHERE user_id = 1 AND coalesce(conv_type,'chat') = "
        "'chat' ORDER BY updated_at DESC, id DESC LIMIT 21",
        "SELECT id, title, updated_at FROM conversations WHERE user_id = 1 AND coalesce(conv_type,'chat') = "
        "'chat' AND (updated_at < 'x' OR (updated_at = 'x' AND id < 5)) ORDER BY updated_at DESC, id DESC "
        "LIMIT 21"}) {
    auto plan = Statement::prepare(w.get(), std::string("EXPLAIN QUERY PLAN ") + page);
    ASSERT_TRUE(plan.has_value());
    std::string joined;
    while (true) {
      auto row = plan->step();
      if (!row || !*row) break;
      joined += plan->column_text(3) + "\n";
    }
    EXPECT_NE(joined.find("idx_conversations_user_updated"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << joined;
  }
}

TEST_F(UpgradeTest, OlderTombstonesGainColumnsButForgottenAtOnlyWhenEmpty) {
  struct Case {
    const char* name;
    const char* rows;
    bool has_forgotten_at;
  };
  const Case cases[] = {{"empty", "", true},
                        {"with rows", "INSERT INTO memory_tombstones DEFAULT VALUES;", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.file("sivora.db");
    write_old_file(
        file, std::string("CREATE TABLE memory_tombstones (id INTEGER PRIMARY KEY AUTOINCREMENT);") + c.rows);
    auto db = open_or_die(file);
    Columns expected = {"id",   "user_id", "agent_id",  "key", "value_hash",
                        "area", "scope",   "device_id", "hlc"};
    if (c.has_forgotten_at) expected.push_back("forgotten_at");
    EXPECT_EQ(table_columns(db->lock_database_connection().get(), "memory_tombstones"), expected) << c.name;
  }
}

TEST_F(UpgradeTest, WorklogThatCannotBeWidenedKeepsItsShapeAndOpenGoesOn) {
  // An older worklog without the goal column cannot be copied into the current shape.
  write_old_file(
      path(),
      "CREATE TABLE conversation_worklog (conversation_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, "
      "state TEXT NOT NULL DEFAULT 'unfinished', created_at TEXT NOT NULL DEFAULT '', "
      "updated_at TEXT NOT NULL DEFAULT '');"
      "INSERT INTO conversation_worklog (conversation_id, user_id) VALUES (1, 1);");
  log::Capture capture;
  auto db = open_or_die(path());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].stream, log::Stream::err);
  EXPECT_TRUE(lines[0].text.starts_with(
      "[Database] the chat worklog could not be widened to hold more than one piece of work per chat ("))
      << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with("); it keeps its old shape and one item per chat until this is fixed"));
  EXPECT_NE(lines[0].text.find("goal"), std::string::npos) << "SQLite's message names the missing column";

  auto w = db->lock_database_connection();
  EXPECT_EQ(table_columns(w.get(), "conversation_worklog"),
            (Columns{"conversation_id", "user_id", "state", "created_at", "updated_at"}));
  EXPECT_EQ(query_int(w.get(), "SELECT COUNT(*) FROM conversation_worklog"), 1);
  EXPECT_EQ(
      query_int(w.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'conversation_worklog_widened'"),
      0);
  EXPECT_EQ(sqlite3_get_autocommit(w.get()), 1) << "the failed widening must not leave a transaction open";
}

}  // namespace
}  // namespace sivo::db
