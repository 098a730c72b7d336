-- Long-horizon autonomy projects with their episodes and tasks.
CREATE TABLE IF NOT EXISTS autonomy_projects (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 1,
  name TEXT NOT NULL,
  mission TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active',
  progress_pct INTEGER NOT NULL DEFAULT 0,
  current_phase TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_autonomy_projects_user_status ON autonomy_projects(user_id, status, updated_at);

CREATE TABLE IF NOT EXISTS autonomy_project_episodes (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 1,
  project_id TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'checkpoint',
  summary TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY(project_id) REFERENCES autonomy_projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_autonomy_episodes_project_created
  ON autonomy_project_episodes(project_id, created_at DESC);

CREATE TABLE IF NOT EXISTS autonomy_project_tasks (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 1,
  project_id TEXT NOT NULL,
  phase_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  priority INTEGER NOT NULL DEFAULT 50,
  acceptance TEXT NOT NULL DEFAULT '[]',
  evidence TEXT NOT NULL DEFAULT '{}',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_result TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY(project_id) REFERENCES autonomy_projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_autonomy_tasks_project_status
  ON autonomy_project_tasks(project_id, status, priority, updated_at);
