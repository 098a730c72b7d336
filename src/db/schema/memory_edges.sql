-- Typed links between memory entries. Ids beginning "st_" are shared-term edges, ids beginning
-- "edge_" typed edges; both go when either end is deleted.
CREATE TABLE IF NOT EXISTS memory_edges (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 1,
  source_id INTEGER NOT NULL,
  target_id INTEGER NOT NULL,
  edge_type TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 0.0,
  evidence TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY(source_id) REFERENCES memory(id) ON DELETE CASCADE,
  FOREIGN KEY(target_id) REFERENCES memory(id) ON DELETE CASCADE,
  UNIQUE(user_id, source_id, target_id, edge_type)
);
CREATE INDEX IF NOT EXISTS idx_memory_edges_user_weight ON memory_edges(user_id, weight DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_edges_source ON memory_edges(source_id);
CREATE INDEX IF NOT EXISTS idx_memory_edges_target ON memory_edges(target_id);
