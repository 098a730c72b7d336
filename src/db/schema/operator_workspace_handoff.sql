-- Operator runs, workspaces, hand-offs between the account's devices and media job admission: the
-- second half of the schema script, run in the same batch right after the first half.

CREATE TABLE IF NOT EXISTS operator_sessions (
  id TEXT PRIMARY KEY,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT 'Operator run',
  status TEXT NOT NULL DEFAULT 'running',
  summary TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT 'local',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_op_sessions_conv ON operator_sessions(conversation_id);
CREATE INDEX IF NOT EXISTS idx_op_sessions_updated ON operator_sessions(updated_at);

-- session_id and event_type are added to older tables before this script runs, so the indexes over
-- them are safe here.
CREATE TABLE IF NOT EXISTS operator_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL DEFAULT '',
  event_type TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_op_events_conv ON operator_events(conversation_id);
CREATE INDEX IF NOT EXISTS idx_op_events_session ON operator_events(session_id);
CREATE INDEX IF NOT EXISTS idx_op_events_created ON operator_events(created_at);
CREATE INDEX IF NOT EXISTS idx_op_events_session_conv ON operator_events(session_id, conversation_id);

CREATE TABLE IF NOT EXISTS goal_nodes (
  id TEXT PRIMARY KEY,
  task_hash TEXT NOT NULL,
  parent_id TEXT,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  priority INTEGER NOT NULL DEFAULT 0,
  objective TEXT,
  success_criteria TEXT,
  next_action TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  closed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_goal_nodes_task ON goal_nodes(task_hash);
-- A task has at most one objective.
CREATE UNIQUE INDEX IF NOT EXISTS uq_goal_objective ON goal_nodes(task_hash) WHERE kind = 'objective';

CREATE TABLE IF NOT EXISTS task_ledger (
  id TEXT PRIMARY KEY,
  task_hash TEXT NOT NULL,
  node_id TEXT,
  entry_type TEXT NOT NULL,
  summary TEXT NOT NULL,
  details TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  confidence REAL NOT NULL DEFAULT 1.0,
  file_path TEXT,
  check_command TEXT,
  check_result TEXT,
  invalidated_by TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_ledger_task ON task_ledger(task_hash);
-- One active entry per task, type, summary and file.
CREATE UNIQUE INDEX IF NOT EXISTS uq_ledger_active
  ON task_ledger(task_hash, entry_type, summary, COALESCE(file_path, '')) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_task_ledger_render ON task_ledger(task_hash, entry_type, status, updated_at);

CREATE TABLE IF NOT EXISTS incident_ledger (
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  source TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  trace_ref TEXT,
  project_dir TEXT,
  suggested_task TEXT,
  occurrences INTEGER NOT NULL DEFAULT 1,
  attempts INTEGER NOT NULL DEFAULT 0,
  closed_at INTEGER,
  close_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_incident_status ON incident_ledger(status, severity, updated_at);
-- A repeated violation raises the occurrences of its active row instead of adding one.
CREATE UNIQUE INDEX IF NOT EXISTS uq_incident_active_fingerprint
  ON incident_ledger(fingerprint) WHERE status IN ('open', 'promoted', 'fixing');

-- The index over session_id is made after the script: older tables get that column only then.
CREATE TABLE IF NOT EXISTS operator_resume_states (
  task_hash TEXT PRIMARY KEY,
  conversation_id INTEGER REFERENCES conversations(id) ON DELETE CASCADE,
  task TEXT NOT NULL DEFAULT '',
  phase TEXT NOT NULL DEFAULT '',
  findings TEXT NOT NULL DEFAULT '',
  plan TEXT NOT NULL DEFAULT '',
  iterations INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'running',
  session_id TEXT NOT NULL DEFAULT '',
  resume_lease_until TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  resume_attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_op_resume_conv ON operator_resume_states(conversation_id);
CREATE INDEX IF NOT EXISTS idx_op_resume_updated ON operator_resume_states(updated_at);

-- Operator rows travel to the account's other devices even while changes from a paired device are
-- being applied, so these triggers have no guard. Session rows carry row_id 0: their id is text and
-- travels inside data.
DROP TRIGGER IF EXISTS trg_operator_sessions_insert;
CREATE TRIGGER trg_operator_sessions_insert AFTER INSERT ON operator_sessions
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('operator_sessions', 0, 'UPSERT', json_object(
    'id', NEW.id, 'conversation_id', NEW.conversation_id, 'title', NEW.title, 'status', NEW.status,
    'summary', NEW.summary, 'device_id', NEW.device_id, 'created_at', NEW.created_at,
    'updated_at', NEW.updated_at),
    COALESCE((SELECT user_id FROM conversations WHERE id = NEW.conversation_id), 1));
END;

DROP TRIGGER IF EXISTS trg_operator_sessions_update;
CREATE TRIGGER trg_operator_sessions_update AFTER UPDATE ON operator_sessions
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('operator_sessions', 0, 'UPSERT', json_object(
    'id', NEW.id, 'conversation_id', NEW.conversation_id, 'title', NEW.title, 'status', NEW.status,
    'summary', NEW.summary, 'device_id', NEW.device_id, 'created_at', NEW.created_at,
    'updated_at', NEW.updated_at),
    COALESCE((SELECT user_id FROM conversations WHERE id = NEW.conversation_id), 1));
END;

DROP TRIGGER IF EXISTS trg_operator_events_insert;
CREATE TRIGGER trg_operator_events_insert AFTER INSERT ON operator_events
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('operator_events', NEW.id, 'INSERT', json_object(
    'conversation_id', NEW.conversation_id, 'session_id', NEW.session_id,
    'event_type', NEW.event_type, 'payload', NEW.payload, 'created_at', NEW.created_at),
    COALESCE((SELECT user_id FROM conversations WHERE id = NEW.conversation_id), 1));
END;

-- name_is_known, home_dir, family, status and summary are added to older tables before the script.
CREATE TABLE IF NOT EXISTS workspaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL DEFAULT 1,
  name TEXT NOT NULL DEFAULT 'Untitled work',
  name_is_known INTEGER NOT NULL DEFAULT 1,
  home_dir TEXT NOT NULL DEFAULT '',
  family TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active',
  summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_workspaces_updated ON workspaces(updated_at);
CREATE INDEX IF NOT EXISTS idx_workspaces_family ON workspaces(family);

CREATE TABLE IF NOT EXISTS workspace_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  display TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  ok INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(workspace_id, kind, ref)
);
CREATE INDEX IF NOT EXISTS idx_workspace_items_ws ON workspace_items(workspace_id, kind);
CREATE INDEX IF NOT EXISTS idx_workspace_items_ref ON workspace_items(kind, ref);

-- The two hand-off tables and the media admission table carry no index, so that an older table of
-- the same name that lacks a column can never make this script fail; they are read by primary key.
CREATE TABLE IF NOT EXISTS mesh_delegated_inbox (
  account TEXT NOT NULL,
  origin_device_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  job_id INTEGER NOT NULL,
  origin_job_id INTEGER NOT NULL DEFAULT 0,
  admitted_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account, origin_device_id, request_id)
);

CREATE TABLE IF NOT EXISTS mesh_delegations (
  request_id TEXT PRIMARY KEY,
  task_hash TEXT NOT NULL,
  peer_device_id TEXT NOT NULL DEFAULT '',
  peer_name TEXT NOT NULL DEFAULT '',
  peer_endpoint TEXT NOT NULL DEFAULT '',
  local_job_id INTEGER NOT NULL DEFAULT 0,
  remote_job_id INTEGER NOT NULL DEFAULT 0,
  cursor_seq INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'intent',
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- A device's authority; access tokens only name their grant. Times are Unix seconds, revoked_at 0
-- meaning not revoked.
CREATE TABLE IF NOT EXISTS device_grants (
  grant_id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 1,
  device_id TEXT NOT NULL DEFAULT '',
  audience TEXT NOT NULL DEFAULT 'app',
  label TEXT NOT NULL DEFAULT '',
  issued_at INTEGER NOT NULL DEFAULT 0,
  last_used_at INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_device_grants_device ON device_grants(user_id, device_id);

CREATE TABLE IF NOT EXISTS media_job_admissions (
  account_id INTEGER NOT NULL DEFAULT 1,
  origin TEXT NOT NULL,
  client_request_id TEXT NOT NULL,
  request_fingerprint TEXT NOT NULL DEFAULT '',
  job_id TEXT NOT NULL,
  admitted_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, origin, client_request_id)
);
