-- Promises made in conversations, the queue of saved messages for the commitment reader, and the
-- pieces of work a chat has open.
CREATE TABLE IF NOT EXISTS commitments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL DEFAULT 1,
  conversation_id INTEGER,
  promise_key TEXT NOT NULL,
  promise TEXT NOT NULL,
  owed_to TEXT NOT NULL DEFAULT '',
  due TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'open',
  settled_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(user_id, promise_key)
);
CREATE INDEX IF NOT EXISTS idx_commitments_open ON commitments(user_id, state, updated_at);

CREATE TABLE IF NOT EXISTS commitment_reads (
  message_id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS conversation_worklog (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id INTEGER NOT NULL,
  work_key TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL DEFAULT 1,
  goal TEXT NOT NULL DEFAULT '',
  last_step TEXT NOT NULL DEFAULT '',
  remaining TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'unfinished',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(conversation_id, work_key)
);
CREATE INDEX IF NOT EXISTS idx_worklog_open ON conversation_worklog(conversation_id, state, updated_at);
