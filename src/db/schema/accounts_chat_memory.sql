-- Accounts, devices, settings, conversations, memory and replication: the first half of the schema
-- script that every open runs as one batch. Every statement is harmless on a current file; an index
-- over a column that older files lack is only listed here when that column is added before the
-- script runs.

CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT,
  email TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sub_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL REFERENCES users(id),
  sub_user_id INTEGER NOT NULL REFERENCES users(id),
  permissions TEXT DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(owner_id, sub_user_id)
);

CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  title TEXT DEFAULT 'New Chat',
  project_id INTEGER,
  conv_type TEXT DEFAULT 'chat',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  speaker_name TEXT,
  decisions TEXT
);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id),
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  attachments TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  -- An answer's place: the order key of the message it answers (see db/stores/messages.h).
  reply_to INTEGER,
  -- A copy of another device's message: where it came from (see db/stores/synced_messages.h).
  sync_ref TEXT,
  -- Its place in the conversation's order, the same on every device that holds it (see
  -- db/stores/messages.h): the clock value and device id of where it was written, and the place it
  -- stands at (its own, or for an answer the place of the message it answers).
  order_at INTEGER NOT NULL DEFAULT 0,
  order_device TEXT NOT NULL DEFAULT '',
  place_at INTEGER NOT NULL DEFAULT 0,
  place_device TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS chat_client_turns (
  user_id INTEGER NOT NULL REFERENCES users(id),
  conversation_id INTEGER NOT NULL REFERENCES conversations(id),
  client_message_id TEXT NOT NULL,
  user_message_id INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'processing',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (user_id, conversation_id, client_message_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_client_turns_created ON chat_client_turns(created_at);

CREATE TABLE IF NOT EXISTS memory (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  agent_id TEXT NOT NULL DEFAULT 'global',
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  type TEXT DEFAULT 'fact',
  pinned INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  source TEXT NOT NULL DEFAULT 'user',
  trust INTEGER NOT NULL DEFAULT 100,
  consented INTEGER NOT NULL DEFAULT 1,
  created_by TEXT NOT NULL DEFAULT 'user',
  ttl_at TEXT,
  created_at TEXT,
  happened_at TEXT,
  verbatim TEXT,
  lease_days INTEGER,
  recall_count INTEGER NOT NULL DEFAULT 0,
  last_recalled_at TEXT,
  salience REAL NOT NULL DEFAULT 1.0,
  UNIQUE(user_id, agent_id, key)
);

CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  capabilities TEXT DEFAULT '{}',
  last_seen TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  schedule TEXT NOT NULL,
  prompt TEXT NOT NULL,
  enabled INTEGER DEFAULT 1,
  last_run TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sync_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  table_name TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  operation TEXT NOT NULL,
  data TEXT,
  device_id TEXT NOT NULL DEFAULT 'local',
  hlc INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  user_id INTEGER NOT NULL DEFAULT 1,
  origin_seq INTEGER NOT NULL DEFAULT 0
);

-- Changes of a paired device's feed that did not apply here, kept aside so the feed behind them
-- goes on, and tried again at each pull of that device (see db/stores/sync_set_aside.h).
CREATE TABLE IF NOT EXISTS sync_set_aside (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  peer TEXT NOT NULL,
  peer_seq INTEGER NOT NULL,
  origin TEXT NOT NULL,
  conversation_id INTEGER NOT NULL DEFAULT 0,
  change TEXT NOT NULL,
  error TEXT NOT NULL,
  set_aside_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (user_id, peer, peer_seq)
);
CREATE INDEX IF NOT EXISTS idx_sync_set_aside_conversation ON sync_set_aside(user_id, origin, conversation_id);

CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_conversations_user ON conversations(user_id);
-- The conversation list walks this index newest first and stops after one page.
CREATE INDEX IF NOT EXISTS idx_conversations_user_updated ON conversations(user_id, updated_at, id);
CREATE INDEX IF NOT EXISTS idx_memory_user ON memory(user_id);

-- memory_embeddings: memory_embeddings.sql, which the schema script runs right after this file.

-- One row per explicit "forget"; never pruned with sync_log.
CREATE TABLE IF NOT EXISTS memory_tombstones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL DEFAULT 1,
  agent_id TEXT NOT NULL DEFAULT 'global',
  key TEXT NOT NULL DEFAULT '',
  value_hash TEXT NOT NULL DEFAULT '',
  area TEXT NOT NULL DEFAULT 'facts',
  scope TEXT NOT NULL DEFAULT 'account',
  device_id TEXT NOT NULL DEFAULT 'local',
  hlc INTEGER NOT NULL DEFAULT 0,
  forgotten_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memory_tombstones_identity
  ON memory_tombstones(user_id, agent_id, key, value_hash);
CREATE INDEX IF NOT EXISTS idx_memory_tombstones_key ON memory_tombstones(user_id, key);
CREATE INDEX IF NOT EXISTS idx_memory_tombstones_value ON memory_tombstones(user_id, value_hash);

CREATE INDEX IF NOT EXISTS idx_devices_user ON devices(user_id);
CREATE INDEX IF NOT EXISTS idx_sync_log_seq ON sync_log(seq);
-- The change feed serves one account's rows at a time.
CREATE INDEX IF NOT EXISTS idx_sync_log_user_seq ON sync_log(user_id, seq);
-- A change relayed through several devices is applied once: its origin device and seq name it.
CREATE INDEX IF NOT EXISTS idx_sync_log_origin ON sync_log(device_id, origin_seq);
-- Each explicit row reads the largest clock value so far.
CREATE INDEX IF NOT EXISTS idx_sync_log_hlc ON sync_log(hlc);
CREATE INDEX IF NOT EXISTS idx_sub_accounts_owner ON sub_accounts(owner_id);

-- A message written by a statement that names no place in the order stands at its id, where every
-- message stood before messages carried their place.
DROP TRIGGER IF EXISTS trg_messages_order;
CREATE TRIGGER trg_messages_order AFTER INSERT ON messages
WHEN NEW.order_at = 0
BEGIN
  UPDATE messages SET order_at = NEW.id, place_at = COALESCE(NEW.reply_to, NEW.id) WHERE id = NEW.id;
END;

-- Replication triggers. They are dropped and made again at every open so that a file holding an
-- older version without the guard gets this one. Rows written while a paired device's changes are
-- being applied (sivo_sync_applying() = 1) are not journalled again as local changes.
DROP TRIGGER IF EXISTS trg_messages_insert;
CREATE TRIGGER trg_messages_insert AFTER INSERT ON messages
WHEN sivo_sync_applying() = 0
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('messages', NEW.id, 'INSERT', json_object(
    'conv_id', NEW.conversation_id,
    'role', NEW.role,
    'content', NEW.content,
    'msg_id', NEW.id,
    -- The message an answer stands after, so every copy places it there too: its id here, and
    -- where it came from when it is itself a copy.
    'reply_to', NEW.reply_to,
    'reply_ref', (SELECT sync_ref FROM messages WHERE id = NEW.reply_to),
    -- Its place in the order, which every copy keeps.
    'order_at', NEW.order_at,
    'order_device', NEW.order_device,
    'place_at', NEW.place_at,
    'place_device', NEW.place_device),
    COALESCE((SELECT user_id FROM conversations WHERE id = NEW.conversation_id), 1));
END;

DROP TRIGGER IF EXISTS trg_memory_upsert;
CREATE TRIGGER trg_memory_upsert AFTER INSERT ON memory
WHEN sivo_sync_applying() = 0
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('memory', NEW.id, 'UPSERT', json_object(
    'key', NEW.key, 'value', NEW.value, 'type', NEW.type, 'pinned', NEW.pinned,
    'agent_id', NEW.agent_id, 'updated_at', NEW.updated_at), NEW.user_id);
END;

DROP TRIGGER IF EXISTS trg_memory_update;
CREATE TRIGGER trg_memory_update AFTER UPDATE ON memory
WHEN sivo_sync_applying() = 0
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('memory', NEW.id, 'UPSERT', json_object(
    'key', NEW.key, 'value', NEW.value, 'type', NEW.type, 'pinned', NEW.pinned,
    'agent_id', NEW.agent_id, 'updated_at', NEW.updated_at), NEW.user_id);
END;

DROP TRIGGER IF EXISTS trg_conversations_insert;
CREATE TRIGGER trg_conversations_insert AFTER INSERT ON conversations
WHEN sivo_sync_applying() = 0
BEGIN
  INSERT INTO sync_log (table_name, row_id, operation, data, user_id)
  VALUES ('conversations', NEW.id, 'INSERT', json_object('title', NEW.title, 'user_id', NEW.user_id),
          NEW.user_id);
END;

CREATE TABLE IF NOT EXISTS transcripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL UNIQUE,
  conversation_id INTEGER REFERENCES conversations(id),
  messages_json TEXT NOT NULL DEFAULT '[]',
  model TEXT DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_transcripts_session ON transcripts(session_id);
CREATE INDEX IF NOT EXISTS idx_transcripts_conv ON transcripts(conversation_id);

CREATE TABLE IF NOT EXISTS conversation_context_snapshots (
  conversation_id INTEGER PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
  summary TEXT NOT NULL,
  source_message_id INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_context_snapshots_updated ON conversation_context_snapshots(updated_at);

CREATE TABLE IF NOT EXISTS settings (
  user_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (user_id, key)
);

CREATE TABLE IF NOT EXISTS conversation_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id),
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cached_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0.0,
  model TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_conv_usage_conv ON conversation_usage(conversation_id);
