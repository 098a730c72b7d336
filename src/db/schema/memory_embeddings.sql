-- The optional vector of a memory entry (384 little-endian 32-bit floats, normalised). The schema
-- script runs this right after the memory table; writers and searches run it first in case an
-- older file lacks it.
CREATE TABLE IF NOT EXISTS memory_embeddings (
  memory_id INTEGER PRIMARY KEY REFERENCES memory(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL DEFAULT 1,
  agent_id TEXT NOT NULL DEFAULT 'global',
  model_id TEXT NOT NULL,
  dim INTEGER NOT NULL,
  norm REAL NOT NULL DEFAULT 1.0,
  embedding BLOB NOT NULL,
  text_hash TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_embeddings_user_model
  ON memory_embeddings(user_id, model_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_embeddings_agent_model
  ON memory_embeddings(user_id, agent_id, model_id, updated_at DESC);
