-- Rebuilds a worklog of the older shape (one item per chat, no work_key) in the current shape,
-- keeping every row with work_key ''. Runs as one transaction; the caller rolls back on failure.
BEGIN IMMEDIATE;
CREATE TABLE conversation_worklog_widened (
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
INSERT INTO conversation_worklog_widened
  (conversation_id, work_key, user_id, goal, last_step, remaining, source, state, created_at, updated_at)
SELECT conversation_id, '', user_id, goal, last_step, remaining, source, state, created_at, updated_at
FROM conversation_worklog;
DROP TABLE conversation_worklog;
ALTER TABLE conversation_worklog_widened RENAME TO conversation_worklog;
COMMIT;
